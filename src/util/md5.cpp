/*
 * Hashes the bytes in one OpenSSL call and spells the digest as hex digits, or returns an empty
 * text when that call fails.
 */
#include "util/md5.h"

#include <openssl/evp.h>

namespace zeri::util {

std::string md5_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr) != 1) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    // MD5 yields 16 bytes, hence 32 digits.
    std::string out(len * 2, '0');
    for (unsigned i = 0; i < len; ++i) {
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 0x0f];
    }
    return out;
}

}  // namespace zeri::util
