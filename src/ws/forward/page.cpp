#include "ws/forward/page.h"

namespace zeri::ws::forward {

std::optional<std::uint16_t> parse_page(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint32_t>(c - '0');
        if (n > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(n);
}

boost::json::object paged_list(boost::json::array rows, std::uint64_t page, std::uint64_t size) {
    if (page == 0) page = 1;
    if (size == 0) size = 20;
    const std::uint64_t n = rows.size();
    boost::json::object out;
    out["code"] = 200;
    if (n == 0) {
        out["page"] = 0;
        out["totalPage"] = 0;
        out["totalCount"] = 0;
        out["list"] = boost::json::array();
        return out;
    }
    const std::uint64_t total = n / size + (n % size != 0 ? 1 : 0);
    if (total == 1) {
        out["page"] = 1;
        out["totalPage"] = 1;
        out["totalCount"] = n;
        out["list"] = std::move(rows);
        return out;
    }
    const std::uint64_t p = page > total ? total : page;
    const std::uint64_t first = (p - 1) * size;
    const std::uint64_t last = std::min(p * size, n);
    boost::json::array slice;
    slice.reserve(static_cast<std::size_t>(last - first));
    for (std::uint64_t i = first; i < last; ++i) slice.push_back(std::move(rows[static_cast<std::size_t>(i)]));
    out["page"] = p;
    out["totalPage"] = total;
    out["totalCount"] = n;
    out["list"] = std::move(slice);
    return out;
}

}  // namespace zeri::ws::forward
