// Pieces shared by the video-on-demand handlers: their answer, the address rule, the client
// address, path checks and what their log lines may show.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"

namespace zeri::hls {

// What a handler gives the dispatcher.
struct Answer {
    std::string body;
    std::uint16_t status = 200;
    // For 200 replies: the reply belongs to a session and must not be cached.
    bool cache = false;
    // A segment sent from its file: `body` first, then `file_length` bytes of `file` from
    // `file_offset` on; or a body made while it goes out (see net::Response).
    std::shared_ptr<const net::OpenFile> file;
    std::uint64_t file_offset = 0;
    std::uint64_t file_length = 0;
    std::shared_ptr<net::BodySource> source;
};

inline Answer answer(std::uint16_t status, std::string body = {}) {
    Answer a;
    a.body = std::move(body);
    a.status = status;
    return a;
}

// A list setting as the address rule takes it: split at every ",", nothing trimmed; an empty or
// missing text gives no entries.
std::vector<std::string> split_list(std::optional<std::string> text);

// A non-empty white list admits only addresses some entry matches; otherwise a black-listed
// address is refused. An entry matches its own text, or, with four dot-separated parts of which
// one is "*", an address that equals it once that part of the address is replaced by "*".
bool check_remote_ip(std::string_view addr, const std::vector<std::string>& white, const std::vector<std::string>& black);

// The address the rules see. A forwarded address (first "for" of Forwarded, else first entry of
// X-Forwarded-For) stands in for the peer only when the peer is a proxy we trust (loopback, or
// `engine_host`), the value is an IP address other than the peer's and not "127.0.0.1".
std::string client_address(const net::Request& req, std::string_view engine_host);

// The host of the engine's root URL "http://host:port/"; empty when unset.
std::string engine_host_of(std::string_view root_url);

// A path part that may be joined below a root: not empty, not "." or "..", no "\\" or NUL.
// ("/" cannot occur: parts are cut at it.)
bool is_safe_part(std::string_view part);
bool all_safe_parts(const std::vector<std::string_view>& parts);

// parts[from, to) joined with "/".
std::string join(const std::vector<std::string_view>& parts, std::size_t from, std::size_t to);

// A url or query for the logs: the values of "sid" and "dararSecurityToken" masked (and those that
// util::mask_url masks).
std::string masked(std::string_view url);
// A session id for the logs: its first four characters and the mask.
std::string masked_sid(std::string_view sid);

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

// Shortest decimal text that reads back as the same value, never in exponent form.
std::string number_text(float v);
std::string number_text(double v);

}  // namespace zeri::hls
