// The virtual live scheduler: every 5 s, the plans of VLIVE_PLAN_LIST whose window holds now.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace zeri::vlive {

enum class PublisherKind { Mp4, Ts };

// What one tick would hand to a file publisher.
struct DuePublication {
    PublisherKind kind;
    std::string app_name;
    std::string stream_name;
    std::string plan_id;
    std::string file_dir;
    std::vector<std::string> files;  // Mp4: the first file alone; Ts: every non-empty name
    std::uint64_t end = 0;           // Unix seconds
    bool is_loop = false;
};

// The publications due at `now` (Unix seconds), channel by channel.
std::vector<DuePublication> due_publications(std::uint64_t now);

// Runs at once and then every 5 s until the process ends.
void start(std::string host, std::uint16_t port, std::uint32_t connect_timeout_ms,
           std::uint32_t reconnect_interval_ms);

}  // namespace zeri::vlive
