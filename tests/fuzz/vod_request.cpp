// What the video-on-demand server reads from a request before it touches a file: the path
// patterns (against the regular expressions they stand for), the recorded file a path names, the
// segment number, the session id, the recording window, the signed link, the forwarded client
// address, recorded file names and the masking of its log lines.
#include <arpa/inet.h>
#include <fmt/format.h>

#include <regex>

#include "fuzz.h"
#include "hls/address.h"
#include "hls/dispatcher.h"
#include "hls/masks.h"
#include "hls/media.h"
#include "hls/names.h"
#include "hls/playlist.h"
#include "hls/validator.h"
#include "util/ascii.h"
#include "util/md5.h"
#include "util/text.h"
#include "util/token.h"

using namespace zeri;
using fuzz::escaped;

// The handlers behind the dispatcher read files and registries; the patterns alone are fuzzed here.
namespace zeri::hls {
net::Task<Answer> handle_media(std::string, std::string, std::string) { co_return answer(404); }
net::Task<Answer> handle_m3u8(std::string, std::string, std::string, std::string) { co_return answer(404); }
}  // namespace zeri::hls

namespace {

hls::PathKind by_regex(const std::string& path) {
    static const std::regex segment(R"(\w+/media_\d+.ts$)"), recorded(R"(\w+/\d+_\d+_\d+_\d+_\d+.ts$)"),
        playlist(R"(\w+/playlist.m3u8$)");
    if (std::regex_search(path, segment)) return hls::PathKind::Segment;
    if (std::regex_search(path, recorded)) return hls::PathKind::RecordedSegment;
    if (std::regex_search(path, playlist)) return hls::PathKind::Playlist;
    return hls::PathKind::None;
}

bool is_ip(const std::string& s) {
    unsigned char buf[16];
    return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = (fuzz::log_to_nowhere(), true);
    (void)quiet;
    const std::string_view in = fuzz::as_text(data, size);
    auto [path_view, rest1] = fuzz::first_line(in);
    auto [query_view, rest2] = fuzz::first_line(rest1);
    auto [header_view, name] = fuzz::first_line(rest2);
    const std::string path(path_view), query(query_view), header(header_view);

    // Patterns. The regular expression engine recurses per character: short paths only.
    if (path.size() <= 256 && path.find_first_of("\r\n") == std::string::npos)
        FUZZ_CHECK(hls::classify(path) == by_regex(path), escaped(path));

    // The recorded file below its stream: what follows "/darar_nvr/<app>/<stream>/", never empty.
    if (const auto parts = util::split(path, '/'); parts.size() >= 4) {
        if (const auto file = hls::recorded_file_of(path, parts[2], parts[3]))
            FUZZ_CHECK(!file->empty() && parts[1] == "darar_nvr" &&
                           fmt::format("/darar_nvr/{}/{}/{}", parts[2], parts[3], *file) == path,
                       escaped(path));
    }

    if (auto n = hls::segment_number(path_view))
        FUZZ_CHECK(hls::segment_number(fmt::format("media_{}.ts", *n)) == n, escaped(path));

    const auto sid = hls::session_id_of(query);
    FUZZ_CHECK(sid.empty() || query.find("sid=" + std::string(sid)) != std::string::npos, escaped(query));

    // Masking keeps every piece and never shows more of a session id than its first characters.
    const std::string url = path + "?" + query;
    const auto shown = hls::masked(url);
    FUZZ_CHECK(util::split(shown, '&').size() == util::split(url, '&').size(), escaped(url));
    for (auto piece : util::split(shown.substr(shown.find('?') + 1), '&')) {
        // At most four bytes of the id, each at most four characters once escaped for the log.
        if (piece.starts_with("sid=")) FUZZ_CHECK(piece.ends_with("******") && piece.size() <= 4 + 4 * 4 + 6, escaped(url));
        if (piece.starts_with("dararSecurityToken=")) FUZZ_CHECK(piece == "dararSecurityToken=******", escaped(url));
    }

    if (auto range = hls::get_time_range_from_query_str(query)) {
        const auto again = hls::get_time_range_from_query_str(fmt::format("start_time={}&end_time={}", range->first, range->second));
        FUZZ_CHECK(again == range, escaped(query));
    }

    // A link signed with the right digest passes exactly when its expiry reads and is not past;
    // without a shared key nothing passes.
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(0x65000000));
    FUZZ_CHECK(!hls::check_token("app", "a/b.ts", "", query, now), escaped(query));
    if (header.find('&') == std::string::npos) {
        const std::string signed_query =
            "dararExpiredTime=" + header + "&dararSecurityToken=" + util::md5_hex("kapp" "a/b.ts" + util::lower(header));
        const auto expiry = util::parse_expiry(header);
        const bool expected = !header.empty() && expiry && *expiry >= 0x65000000;
        FUZZ_CHECK(hls::check_token("app", "a/b.ts", "k", signed_query, now) == expected, escaped(header));
    }

    net::Request req;
    req.remote_addr = "127.0.0.1";
    req.headers.add("Forwarded", header);
    req.headers.add("X-Forwarded-For", header);
    const auto client = hls::client_address(req, "");
    FUZZ_CHECK(client == "127.0.0.1" || (is_ip(client) && client != "127.0.0.1"), escaped(header));
    // An empty list admits everyone; any list at all reads without fault.
    FUZZ_CHECK(hls::check_remote_ip(client, {}, {}), escaped(header));
    (void)hls::check_remote_ip(client, hls::split_list(std::string(header)), hls::split_list(std::string(name)));

    if (auto text = hls::make_playlist_from_record_file({"/darar_nvr/a/s/" + std::string(name)}))
        FUZZ_CHECK(text->ends_with("#EXT-X-ENDLIST") && text->starts_with("#EXTM3U\r\n"), escaped(name));
    return 0;
}
