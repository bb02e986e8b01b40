/*
 * Computes an MD5 digest through OpenSSL's EVP calls and returns it as hexadecimal text.
 */
#include "support/md5.h"

#include <fmt/format.h>
#include <openssl/evp.h>

namespace zeri::test {

std::string md5_hex(std::string_view text) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    EVP_DigestUpdate(ctx, text.data(), text.size());
    EVP_DigestFinal_ex(ctx, out, &len);
    EVP_MD_CTX_free(ctx);
    std::string hex;
    // The width of two keeps leading zeros: byte 10 becomes "0a".
    for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", out[i]);
    return hex;
}

}  // namespace zeri::test
