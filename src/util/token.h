// The pieces of the signed stream and file links shared by the servers (the digest is util/md5.h).
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace zeri::util {

// A link's expiry as sent: an optionally signed base-16 64-bit integer, no prefix, no blanks.
std::optional<std::int64_t> parse_expiry(std::string_view text);

// Equal texts, compared in a time that depends on the length only. Texts of different lengths
// are unequal.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace zeri::util
