// HTTP Digest login of the console (qop "auth", MD5): the challenge, the reading of the browser's
// Authorization header, the expected answer, and the book of nonces the console has handed out.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zeri::ws::admin {

inline constexpr std::string_view kDigestRealm = "OrvaneManager";

struct DigestChallenge {
    std::string realm;
    std::string nonce;
    std::string qop;
    std::string opaque;
    std::string header;  // the value of WWW-Authenticate
};

// A new challenge: the nonce is the clock in milliseconds as lower-case hexadecimal with 20
// random characters of [0-9a-z], all shuffled; the opaque the same with 10.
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

// The nonces this process handed out, each good for five minutes and for nonce counts that only
// grow, so that a captured Authorization header can not be sent again.
class NonceBook {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::minutes kMaxAge{5};
    // Beyond this many the oldest is dropped: a stranger can ask for challenges at will.
    static constexpr std::size_t kCapacity = 10'000;

    void issue(std::string nonce, Clock::time_point now);
    // True when `nonce` was handed out less than five minutes ago and `nc` (hexadecimal) is above
    // every count used with it before; the count is then recorded.
    bool admit(std::string_view nonce, std::string_view nc, Clock::time_point now);
    // After a login the nonce is spent.
    void spend(std::string_view nonce);
    std::size_t size() const;

private:
    struct Entry {
        Clock::time_point issued;
        std::uint64_t last_nc = 0;
        std::uint64_t order = 0;
    };
    void drop_expired(Clock::time_point now);

    mutable std::mutex mutex_;
    std::map<std::string, Entry, std::less<>> entries_;
    std::map<std::uint64_t, std::string> by_order_;
    std::uint64_t next_order_ = 0;
};

// The process-wide book of the console.
NonceBook& nonce_book();

// Parses the nonce count of a header: 1 to 8 hexadecimal digits.
std::optional<std::uint64_t> parse_nonce_count(std::string_view nc);

}  // namespace zeri::ws::admin
