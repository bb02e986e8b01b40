// A quick reader for the usual HTTP/1 request head: whole in the buffer, plain tokens and
// values, at most one Content-Length. Anything else is left to the full parser, which also
// gives the errors, so a request reads the same whichever of the two takes it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "net/http.h"

namespace zeri::net {

struct QuickHead {
    std::size_t size = 0;  // bytes of the head, its blank line included
    std::optional<std::uint64_t> content_length;
    int version = 11;  // 10 or 11
    bool keep_alive = true;
};

// On success fills req.method_name, req.target and req.headers (names and values as received,
// values without blanks at either end). Otherwise leaves those three empty.
std::optional<QuickHead> read_quick_head(std::string_view data, std::size_t header_limit, Request& req);

}  // namespace zeri::net
