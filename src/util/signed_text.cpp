/*
 * Appends a keyed digest to a text and later checks it, giving the body back only when the digest
 * matches. The key is drawn at random for each signer, so a text verifies only with a signer
 * holding the same key.
 */
#include "util/signed_text.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "util/token.h"

namespace zeri::util {

TextSigner::TextSigner() {
    if (RAND_bytes(key_, sizeof key_) != 1) throw std::runtime_error("no random bytes for a signing key");
}

std::string TextSigner::mac(std::string_view body) const {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key_, sizeof key_, reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest,
         &len);
    constexpr std::string_view kHex = "0123456789abcdef";
    std::string hex;
    hex.reserve(kMacSize);
    // Two digits per byte, so kMacSize counts characters of hex, not bytes of digest.
    for (std::size_t i = 0; i < kMacSize / 2; ++i) {
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 0xF]);
    }
    return hex;
}

std::string TextSigner::sign(std::string_view body) const { return std::string(body) + mac(body); }

std::optional<std::string_view> TextSigner::verify(std::string_view text) const {
    // Without this the subtraction below would wrap around for a short text.
    if (text.size() < kMacSize) return std::nullopt;
    const auto body = text.substr(0, text.size() - kMacSize);
    if (!same_secret(mac(body), text.substr(body.size()))) return std::nullopt;
    // A view into `text`, valid only while the caller's characters are.
    return body;
}

}  // namespace zeri::util
