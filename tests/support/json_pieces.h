// The compact printer fed a text in pieces, for its unit tests and its fuzz target.
#pragma once
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "core/json.h"

namespace zeri::test {

// The text fed in pieces of `piece` bytes: what came out, or the refusal.
inline std::expected<std::string, std::string> printed_in_pieces(std::string_view text, std::size_t piece,
                                                                 std::string member = {}) {
    core::json::CompactStream s(std::move(member));
    std::string out;
    for (std::size_t at = 0; at < text.size(); at += piece)
        if (auto r = s.write(text.substr(at, piece), out); !r) return std::unexpected(r.error());
    if (auto r = s.finish(out); !r) return std::unexpected(r.error());
    return out;
}

}  // namespace zeri::test
