/*
 * Parses link expiries and compares secrets, without keeping state.
 */
#include "util/token.h"

#include <openssl/crypto.h>

#include <charconv>

namespace zeri::util {

std::optional<std::int64_t> parse_expiry(std::string_view text) {
    // from_chars takes "-" but not "+"; a second sign after "+" is no number either.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && (text.front() == '-' || text.front() == '+')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    // A value beyond 64 bits sets ec, and a stray character stops the parse early: "1g" reads 1
    // with `end` short of the text, so it is refused.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool same_secret(std::string_view a, std::string_view b) {
    // An empty view may carry a null pointer, so it never reaches CRYPTO_memcmp.
    return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace zeri::util
