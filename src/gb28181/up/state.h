// The cascade's shared state: the registration with the superior platform, the requests still
// waiting for their answer, and the numbers under which local channels are shown upwards.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace zeri::gb28181::up {

// Unanswered keep-alives after which the registration counts as lost.
inline constexpr unsigned kMaxUnansweredKeepAlives = 3;

struct RegistToSuperInfo {
    using Clock = std::chrono::steady_clock;
    struct Pending {
        std::uint32_t cseq = 0;
        std::string method;
        Clock::time_point sent;
    };

    std::mutex mu;
    bool registered = false;
    Clock::time_point renew_at{};     // half the granted Expires after the 200
    Clock::time_point next_try{};     // while not registered
    unsigned unanswered_keep_alives = 0;
    std::map<std::string, Pending> pending;  // Call-ID -> the request of ours it belongs to

    // Each member takes `mu` for one step.
    void note_request(const std::string& call_id, std::uint32_t cseq, std::string method);
    // True when the response answers a request of ours still waiting; a final one ends the wait.
    bool answers(const std::string& call_id, std::uint32_t cseq, const std::string& method, bool final);
    bool is_registered();
    void set_registered(std::uint32_t expires);
    void clear();
};

RegistToSuperInfo& GB28181_REGIST_TO_SUPER_INFO();

// device id + "_" + channel id -> its number for the superior; entries are never removed and the
// numbers never repeat.
struct CascadeChannelList {
    std::mutex mu;
    std::map<std::string, std::string> numbers;
    std::set<std::string> taken;
    std::set<std::string> warned;

    std::vector<std::string> values();
};

CascadeChannelList& GB28181_CASCADE_CHANNEL_LIST();

}  // namespace zeri::gb28181::up
