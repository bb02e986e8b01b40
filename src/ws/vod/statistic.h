// The console's video-on-demand audience: the open playback sessions, counted per file.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/vod_session.h"
#include "net/http.h"

namespace zeri::ws::vod {

struct FileAudience {
    std::string file_name;  // a session's file path; "---" in a filler entry
    std::uint32_t number = 0;
};

struct HlsAudience {
    std::uint32_t number = 0;        // the sessions counted
    std::vector<FileAudience> top10;  // always ten entries
};

inline constexpr std::size_t kTopFiles = 10;

// Counts sessions in the order they are given: those of one application, or all of them.
class AudienceCount {
public:
    explicit AudienceCount(std::optional<std::string> app_name) : app_name_(std::move(app_name)) {}
    void add(const common::M3u8Session& session);
    // The files by their sessions, most first (a tie keeps the order the files were first met),
    // cut or filled with {"---", 0} to ten entries.
    HlsAudience result() &&;

private:
    std::optional<std::string> app_name_;
    std::uint32_t number_ = 0;
    std::vector<FileAudience> files_;
    std::unordered_map<std::string, std::size_t> index_;  // file path -> its entry in files_
};

// GET /v1/apps/{app_name}/statistic
net::Task<net::Response> app_statistic(net::Request& req);
// GET /v1/server/statistic
net::Task<net::Response> server_statistic(net::Request& req);

}  // namespace zeri::ws::vod
