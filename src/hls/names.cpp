/*
 * Cuts and checks pieces of request paths and queries by plain text comparison; nothing is
 * percent-decoded and no file is touched. The functions share no state. recorded_file_of and
 * session_id_of return views into the caller's text, which must outlive them.
 */
#include "hls/names.h"

#include <charconv>

#include "util/text.h"

namespace zeri::hls {

std::string join(const std::vector<std::string_view>& parts, std::size_t from, std::size_t to) {
    std::string out;
    // `to` must not exceed parts.size(); an empty range gives an empty string.
    for (std::size_t i = from; i < to; ++i) {
        if (i > from) out.push_back('/');
        out.append(parts[i]);
    }
    return out;
}

bool is_safe_part(std::string_view part) {
    return !part.empty() && part != "." && part != ".." && part.find('\\') == std::string_view::npos &&
           part.find('\0') == std::string_view::npos;
}

bool all_safe_parts(const std::vector<std::string_view>& parts) {
    // An empty list passes.
    for (auto p : parts)
        if (!is_safe_part(p)) return false;
    return true;
}

std::optional<std::uint16_t> segment_number(std::string_view name) {
    while (name.ends_with(".ts")) name.remove_suffix(3);
    while (name.starts_with("media_")) name.remove_prefix(6);
    if (name.starts_with('+')) name.remove_prefix(1);
    if (name.empty()) return std::nullopt;
    std::uint16_t n = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
    // from_chars stops at the first non-digit, so "media_7x.ts" is refused here, as is 65536 for
    // overflow; "media_+7.ts" gives 7.
    if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
    return n;
}

std::optional<std::string_view> recorded_file_of(std::string_view path, std::string_view app_name,
                                                 std::string_view stream_name) {
    constexpr std::string_view kRoot = "/darar_nvr/";
    // Read piece by piece: the path may end anywhere, even inside the prefix.
    std::string_view rest = path;
    // Matching the "/" after each name keeps stream "cam1" from accepting a path under "cam10".
    for (auto piece : {kRoot, app_name, std::string_view("/"), stream_name, std::string_view("/")}) {
        if (!rest.starts_with(piece)) return std::nullopt;
        rest.remove_prefix(piece.size());
    }
    if (rest.empty()) return std::nullopt;
    return rest;
}

std::string_view session_id_of(std::string_view query) {
    for (auto piece : util::split(query, '&')) {
        // The first match decides, even when empty: "sid=&sid=x" yields an empty id.
        if (!piece.starts_with("sid=")) continue;
        while (piece.starts_with("sid=")) piece.remove_prefix(4);
        return piece;
    }
    return {};
}

}  // namespace zeri::hls
