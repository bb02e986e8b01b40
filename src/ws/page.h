// One page of a console list, with the counts the console's tables show under it. In zeri::ws, not
// in a folder ws/common: a namespace ws::common would hide zeri::common from every console source.
#pragma once
#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zeri::ws {

// Rows per page when a list route's request names none (or 0).
inline constexpr std::uint64_t kDefaultPageSize = 20;

// {"code":200,"page":P,"totalPage":T,"totalCount":N,"list":[...]}: the rows of page `page`
// (counted from 1) of `list`, `size` rows a page. An empty list answers page 0 of 0 pages; a list
// that fits one page answers page 1 whatever was asked; otherwise page 0 reads as page 1 and a page
// past the last as the last. A size of 0 takes `default_size` (itself at least 1). Counts are
// 64-bit, so a list longer than 65,535 rows is counted right.
boost::json::object filter_by_page(boost::json::array list, std::uint64_t page, std::uint64_t size,
                                   std::uint64_t default_size = kDefaultPageSize);

// A page number from the browser: an unsigned 16-bit decimal, one optional leading "+", then
// digits only, at most 65535.
std::optional<std::uint16_t> parse_page(std::string_view text);

}  // namespace zeri::ws
