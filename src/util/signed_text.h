// Texts this process hands out and later takes back without keeping them: the text carries an
// HMAC under a key made when the signer is, so only this process could have written it.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace zeri::util {

class TextSigner {
public:
    // 32 hexadecimal digits: half of an HMAC-SHA256.
    static constexpr std::size_t kMacSize = 32;

    TextSigner();  // a fresh random key
    // `body` followed by its MAC.
    std::string sign(std::string_view body) const;
    // The body of a text that sign() made, nullopt for anything else.
    std::optional<std::string_view> verify(std::string_view text) const;

private:
    std::string mac(std::string_view body) const;
    unsigned char key_[32];
};

}  // namespace zeri::util
