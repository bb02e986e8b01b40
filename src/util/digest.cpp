/*
 * Gives the lower-case hex MD5 of some bytes, reads an expiry written as a hexadecimal number, and
 * compares two secrets. The functions share no state, and input that cannot be handled comes back
 * as an empty value.
 */
#include "util/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <charconv>

namespace zeri::util {

std::string md5_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr) != 1) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    // Two digits per byte, high half first: 0xA7 becomes "a7".
    std::string out(len * 2, '0');
    for (unsigned i = 0; i < len; ++i) {
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 0x0f];
    }
    return out;
}

std::optional<std::int64_t> parse_expiry(std::string_view text) {
    // from_chars takes "-" but not "+"; a second sign after "+" is no number either.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && (text.front() == '-' || text.front() == '+')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    // Base 16, so "1F" is 31; "1Fg" stops before the end and is refused whole, as is a number too
    // large for 64 bits.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool same_secret(std::string_view a, std::string_view b) {
    // CRYPTO_memcmp reads a.size() bytes of both, so the sizes must agree first.
    return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace zeri::util
