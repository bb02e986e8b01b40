// HTTP Digest login of the console (qop "auth", MD5): the challenge, the reading of the browser's
// Authorization header, the expected answer, and the nonces the console hands out.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/signed_text.h"

namespace zeri::ws::admin {

inline constexpr std::string_view kDigestRealm = "OrvaneManager";

struct DigestChallenge {
    std::string realm;
    std::string nonce;
    std::string qop;
    std::string opaque;
    std::string header;  // the value of WWW-Authenticate
};

// A new challenge: the nonce from nonce_book(); the opaque the clock in milliseconds as lower-case
// hexadecimal with 10 random characters of [0-9a-z], all shuffled.
DigestChallenge make_www_authenticate();
// The clock part and `random_chars` random characters, shuffled (a cryptographic source).
std::string make_digest_token(std::uint64_t clock_ms, std::size_t random_chars);

// What the verification reads of an Authorization header; `qop` is read but never used.
struct DigestAuthorization {
    std::string username, realm, nonce, uri, response, opaque, nc, cnonce;
    std::optional<std::string> qop;
};

// Nullopt when the header is to be answered with a new challenge: a byte other than tab or
// printable ASCII, fewer than 5 words, a scheme other than exactly "Digest", or one of username,
// realm, nonce, uri, response, opaque, nc, cnonce missing or empty. Words are cut at blanks and
// tabs; trailing commas go; each name is split from its value at the first "=".
std::optional<DigestAuthorization> parse_authorization(std::string_view header);

// MD5(MD5(username:realm:password):nonce:nc:cnonce:qop:MD5(POST:uri)) in lower-case hexadecimal.
std::string digest_response(std::string_view username, std::string_view realm, std::string_view password,
                            std::string_view nonce, std::string_view uri, std::string_view nc,
                            std::string_view cnonce, std::string_view qop);

// The nonces of the console's challenges. A nonce is the clock in milliseconds as lower-case
// hexadecimal, 20 random characters of [0-9a-z] and a MAC under a key of this process, so a
// challenge leaves nothing behind here: anyone may ask for challenges at will. A nonce is good
// for five minutes and for one login; only the nonces answered with the right password are
// remembered, until they are too old anyway, so filling the book takes a password.
class NonceBook {
public:
    static constexpr std::chrono::minutes kMaxAge{5};
    static constexpr std::size_t kRandomChars = 20;

    std::string issue(std::uint64_t now_ms) const;
    // Made by this book less than five minutes ago and not spent yet.
    bool valid(std::string_view nonce, std::uint64_t now_ms) const;
    // Records a nonce that was answered correctly; false when it already was (a replay).
    bool spend(std::string_view nonce, std::uint64_t now_ms);
    // The spent nonces remembered.
    std::size_t size() const;

private:
    std::optional<std::uint64_t> issued_at(std::string_view nonce) const;
    bool too_old(std::uint64_t issued, std::uint64_t now_ms) const;

    util::TextSigner signer_;
    mutable std::mutex mutex_;
    std::map<std::string, std::uint64_t, std::less<>> spent_;  // nonce -> issue time
    std::size_t prune_at_ = 1024;
};

// Milliseconds since the Unix epoch, the clock the nonces carry.
std::uint64_t digest_clock_ms();

// The process-wide book of the console.
NonceBook& nonce_book();

// Parses the nonce count of a header: 1 to 8 hexadecimal digits.
std::optional<std::uint64_t> parse_nonce_count(std::string_view nc);

}  // namespace zeri::ws::admin
