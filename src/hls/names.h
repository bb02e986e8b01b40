// Names in the video-on-demand requests: path parts that may be joined below a root, segment
// numbers, recorded files and session ids.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zeri::hls {

// A path part that may be joined below a root: not empty, not "." or "..", no "\\" or NUL.
// ("/" cannot occur: parts are cut at it.)
bool is_safe_part(std::string_view part);
bool all_safe_parts(const std::vector<std::string_view>& parts);

// parts[from, to) joined with "/".
std::string join(const std::vector<std::string_view>& parts, std::size_t from, std::size_t to);

// N of "media_<N>.ts": every trailing ".ts", then every leading "media_" removed, an unsigned
// 16-bit decimal with an optional "+".
std::optional<std::uint16_t> segment_number(std::string_view name);

// The file a recorded segment path "/darar_nvr/<app>/<stream>/<file>" names below the stream's
// recording directory: <file>; nullopt when the path has another prefix or nothing after it.
std::optional<std::string_view> recorded_file_of(std::string_view path, std::string_view app_name,
                                                 std::string_view stream_name);

// The session id of a query: the first "&"-piece that begins with "sid=", every leading "sid="
// removed; empty when there is none.
std::string_view session_id_of(std::string_view query);

}  // namespace zeri::hls
