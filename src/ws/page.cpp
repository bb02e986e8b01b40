/*
 * Cuts one page out of a list with its counts, and reads page numbers from text. The list is taken
 * by value and its rows are moved into the reply, not copied.
 */
#include "ws/page.h"

#include <algorithm>

namespace zeri::ws {

boost::json::object filter_by_page(boost::json::array list, std::uint64_t page, std::uint64_t size,
                                   std::uint64_t default_size) {
    const std::uint64_t n = list.size();
    if (size == 0) size = std::max<std::uint64_t>(default_size, 1);
    boost::json::object out;
    out["code"] = 200;
    if (n == 0) {
        out["page"] = 0;
        out["totalPage"] = 0;
        out["totalCount"] = 0;
        out["list"] = boost::json::array();
        return out;
    }
    // Rounds up: 45 rows at 20 a page give 2 + 1 = 3 pages, and page 3 then holds positions 40 to
    // 44.
    const std::uint64_t pages = n / size + (n % size != 0 ? 1 : 0);
    // The empty list has already returned, so pages is at least 1 and the clamp's bounds are in
    // order.
    page = std::clamp<std::uint64_t>(page, 1, pages);
    out["page"] = page;
    out["totalPage"] = pages;
    out["totalCount"] = n;
    if (pages == 1) {
        out["list"] = std::move(list);
        return out;
    }
    // Only the rows shown are kept; the rest go with the list.
    const std::uint64_t first = (page - 1) * size;
    const std::uint64_t last = std::min(page * size, n);
    boost::json::array rows;
    rows.reserve(static_cast<std::size_t>(last - first));
    for (std::uint64_t i = first; i < last; ++i) rows.push_back(std::move(list[static_cast<std::size_t>(i)]));
    out["list"] = std::move(rows);
    return out;
}

std::optional<std::uint16_t> parse_page(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint32_t>(c - '0');
        // Tested after each digit, so n stays small enough that a long run of digits can't wrap
        // it.
        if (n > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(n);
}

}  // namespace zeri::ws
