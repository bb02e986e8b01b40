/*
 * Turns the text of an Authorization value into checked credentials and computes the digest
 * response that belongs to them. The algorithm name is resolved in one helper, so the check on
 * reading and the hashing later accept the same names. Credentials that pass the reader can go
 * straight into digest_response, which hashes with the algorithm and qop they name. Comparing the
 * result with the response that was sent is left to the caller.
 */
#include "gb28181/common/digest.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include "gb28181/common/sip.h"

namespace zeri::gb28181::common {

namespace {

// Changes ASCII letters only, whatever the locale, so that algorithm names match in any case.
std::string upper(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// The hash family of an algorithm name, none when unknown.
const EVP_MD* md_of(std::string_view algorithm) {
    auto a = upper(algorithm);
    // The suffix is cut before the comparison: "MD5-sess" becomes "MD5-SESS" and then "MD5".
    if (a.ends_with("-SESS")) a.resize(a.size() - 5);
    if (a.empty() || a == "MD5") return EVP_md5();
    if (a == "SHA256" || a == "SHA-256") return EVP_sha256();
    if (a == "SHA512" || a == "SHA-512") return EVP_sha512();
    return nullptr;
}

// The nc must have its full width: "00000001" passes, "1" does not.
bool is_hex8(std::string_view s) {
    if (s.size() != 8) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

}  // namespace

std::expected<DigestCredentials, std::string> read_digest_credentials(std::string_view value) {
    auto params = parse_digest_params(value);
    if (!params) return std::unexpected(std::move(params.error()));
    DigestCredentials c;
    for (auto& [k, v] : *params) {
        if (k == "username") c.username = std::move(v);
        else if (k == "realm") c.realm = std::move(v);
        else if (k == "nonce") c.nonce = std::move(v);
        else if (k == "uri") c.uri = std::move(v);
        else if (k == "response") c.response = std::move(v);
        else if (k == "algorithm") c.algorithm = std::move(v);
        else if (k == "qop") c.qop = std::move(v);
        else if (k == "cnonce") c.cnonce = std::move(v);
        else if (k == "nc") c.nc = std::move(v);
    }
    // A parameter sent with an empty value counts as missing. The order here decides which name
    // the error gives when several are absent.
    for (auto [name, text] : {std::pair{"username", &c.username}, {"realm", &c.realm}, {"nonce", &c.nonce},
                              {"uri", &c.uri}, {"response", &c.response}})
        if (text->empty()) return std::unexpected(fmt::format("the digest has no {}", name));
    // An empty algorithm passes, since md_of takes it as MD5.
    if (!md_of(c.algorithm)) return std::unexpected(std::string("unknown digest algorithm"));
    if (!c.qop.empty()) {
        // Compared exactly as sent, unlike the algorithm name: "AUTH" is refused.
        if (c.qop != "auth" && c.qop != "auth-int") return std::unexpected(std::string("unknown digest qop"));
        if (c.cnonce.empty() || !is_hex8(c.nc)) return std::unexpected(std::string("bad digest cnonce or nc"));
    }
    return c;
}

std::string digest_hash(std::string_view algorithm, std::string_view text) {
    const EVP_MD* md = md_of(algorithm);
    // Reached only with a name that did not go through read_digest_credentials, which refuses
    // unknown ones.
    if (!md) md = EVP_md5();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), out, &len, md, nullptr);
    std::string hex;
    hex.reserve(len * 2);
    // Two digits for each byte keep leading zeros: 0x0A gives "0a". MD5 therefore always yields 32
    // characters and SHA-256 64.
    for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", out[i]);
    return hex;
}

std::string digest_response(const DigestCredentials& c, std::string_view password, std::string_view method) {
    const auto& a = c.algorithm;
    const auto ha1 = digest_hash(a, fmt::format("{}:{}:{}", c.username, c.realm, password));
    // auth-int hashes the body; REGISTER has none, so that is the hash of nothing.
    const auto ha2 = c.qop == "auth-int"
                         ? digest_hash(a, fmt::format("{}:{}:{}", method, c.uri, "d41d8cd98f00b204e9800998ecf8427e"))
                         : digest_hash(a, fmt::format("{}:{}", method, c.uri));
    // Without a qop the nc and the cnonce do not enter the hash, even when the credentials carry
    // them.
    if (c.qop.empty()) return digest_hash(a, fmt::format("{}:{}:{}", ha1, c.nonce, ha2));
    return digest_hash(a, fmt::format("{}:{}:{}:{}:{}:{}", ha1, c.nonce, c.nc, c.cnonce, c.qop, ha2));
}

}  // namespace zeri::gb28181::common
