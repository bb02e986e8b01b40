// SIP digest authentication: reading the Authorization header and computing the response, for the
// gateway's check of devices and the cascade's answer to its superior platform.
#pragma once
#include <expected>
#include <string>
#include <string_view>

namespace zeri::gb28181::common {

struct DigestCredentials {
    std::string username;
    std::string realm;
    std::string nonce;
    std::string uri;
    std::string response;
    std::string algorithm;  // as sent; empty means MD5
    std::string qop;        // empty, "auth" or "auth-int"
    std::string cnonce;
    std::string nc;
};

// An Authorization (or Proxy-Authorization) value. Fails on a value that is not a digest, a
// repeated parameter, a missing username/realm/nonce/uri/response, an algorithm other than MD5,
// SHA256, SHA512 (each also "-sess", "SHA-256" and "SHA-512" too), a qop other than auth and
// auth-int, and a qop without cnonce or an nc of 8 hexadecimal digits.
std::expected<DigestCredentials, std::string> read_digest_credentials(std::string_view value);

// Lower-case hexadecimal hash of `text` by the digest algorithm name (empty = MD5).
std::string digest_hash(std::string_view algorithm, std::string_view text);

// The response a client with `password` computes for these credentials (the "-sess" variants
// are computed like the plain ones, as the devices do); nc is used as sent.
std::string digest_response(const DigestCredentials& c, std::string_view password, std::string_view method);

}  // namespace zeri::gb28181::common
