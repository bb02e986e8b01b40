/*
 * Builds HTTP Digest challenges, takes the browser's answer apart and computes the response it
 * should hold. make_www_authenticate has the process-wide NonceBook sign a nonce that carries its
 * own issue time. When the answer returns, parse_authorization reads it, valid checks the nonce,
 * digest_response gives the text to compare with, and spend comes last, once the answer has proved
 * right. The spent nonces and their pruning threshold are shared between calls under the book's
 * mutex.
 */
#include "ws/admin/digest.h"

#include <openssl/rand.h>

#include <array>
#include <charconv>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "util/ascii.h"
#include "util/md5.h"

namespace zeri::ws::admin {

namespace {

// A uniform draw below `bound` from the cryptographic source (rejection keeps it unbiased).
std::uint32_t digest_random_below(std::uint32_t bound) {
    // The limit is a multiple of bound, so every remainder is equally likely below it: for 36 it
    // is 4294967292, and the four highest values are drawn again. A bound of zero would divide by
    // zero; callers must pass at least 1.
    const std::uint32_t limit = UINT32_MAX - UINT32_MAX % bound;
    for (;;) {
        std::uint32_t v = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1)
            throw std::runtime_error("the random source failed");
        if (v < limit) return v % bound;
    }
}

constexpr std::string_view kDigestTokenAlphabet = "0123456789abcdefghijklmnopqrstuvwxyz";

// The value of a parameter the verification unquotes: a text of two or more characters between
// double quotes loses them.
std::string digest_unquoted(std::string_view v) {
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return std::string(v);
}

}  // namespace

std::string make_digest_token(std::uint64_t clock_ms, std::size_t random_chars) {
    std::string text;
    // Ordinary lower-case hexadecimal: no leading zeros ("0" stays for a clock of zero).
    constexpr std::string_view kHex = "0123456789abcdef";
    do {
        text.insert(text.begin(), kHex[clock_ms & 0xF]);
        clock_ms >>= 4;
    } while (clock_ms != 0);
    for (std::size_t i = 0; i < random_chars; ++i) text.push_back(kDigestTokenAlphabet[digest_random_below(kDigestTokenAlphabet.size())]);
    // Fisher-Yates over the whole text, clock digits included.
    for (std::size_t i = text.size(); i > 1; --i) std::swap(text[i - 1], text[digest_random_below(static_cast<std::uint32_t>(i))]);
    return text;
}

DigestChallenge make_www_authenticate() {
    DigestChallenge c;
    c.realm = std::string(kDigestRealm);
    c.nonce = nonce_book().issue(digest_clock_ms());
    c.qop = "auth";
    c.opaque = make_digest_token(digest_clock_ms(), 10);
    c.header = "Digest realm=\"" + c.realm + "\", qop=\"" + c.qop + "\", nonce=\"" + c.nonce + "\", opaque=\"" +
               c.opaque + "\"";
    return c;
}

std::optional<DigestAuthorization> parse_authorization(std::string_view header) {
    for (char ch : header) {
        const auto c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
    }
    std::vector<std::string_view> words;
    for (std::size_t i = 0; i < header.size();) {
        if (header[i] == ' ' || header[i] == '\t') {
            ++i;
            continue;
        }
        const std::size_t start = i;
        while (i < header.size() && header[i] != ' ' && header[i] != '\t') ++i;
        words.push_back(header.substr(start, i - start));
    }
    if (words.size() < 5 || words[0] != "Digest") return std::nullopt;

    // Keys and values are views into the header, copied only when the fields are filled. Names
    // match in exact case, and a name given twice keeps its last value.
    std::map<std::string_view, std::string_view> params;
    for (std::size_t w = 1; w < words.size(); ++w) {
        std::string_view word = words[w];
        while (word.ends_with(',')) word.remove_suffix(1);
        const std::size_t eq = word.find('=');
        if (eq == std::string_view::npos) continue;
        // The value runs to the end of the word: a base64 cnonce keeps its trailing "=".
        params[word.substr(0, eq)] = word.substr(eq + 1);
    }

    DigestAuthorization a;
    const std::pair<std::string_view, std::string*> required[] = {
        {"username", &a.username}, {"realm", &a.realm}, {"nonce", &a.nonce},   {"uri", &a.uri},
        {"response", &a.response}, {"opaque", &a.opaque}, {"nc", &a.nc}, {"cnonce", &a.cnonce},
    };
    for (const auto& [key, out] : required) {
        auto it = params.find(key);
        if (it == params.end()) return std::nullopt;
        *out = digest_unquoted(it->second);
        // Tested after the quotes are gone, so nonce="" is refused like a missing nonce.
        if (out->empty()) return std::nullopt;
    }
    // Optional, and kept as written with any quotes, since the verification takes qop from the
    // session instead.
    if (auto it = params.find("qop"); it != params.end()) a.qop = std::string(it->second);
    return a;
}

std::string digest_response(std::string_view username, std::string_view realm, std::string_view password,
                            std::string_view nonce, std::string_view uri, std::string_view nc,
                            std::string_view cnonce, std::string_view qop) {
    auto join = [](std::initializer_list<std::string_view> parts) {
        std::string s;
        bool first = true;
        for (auto p : parts) {
            if (!first) s.push_back(':');
            s.append(p);
            first = false;
        }
        return s;
    };
    const std::string ha1 = util::md5_hex(join({username, realm, password}));
    // The method is fixed as POST, so only an answer computed for a POST can match; for the uri
    // /user/auth the hashed text is POST:/user/auth.
    const std::string ha2 = util::md5_hex(join({"POST", uri}));
    return util::md5_hex(join({ha1, nonce, nc, cnonce, qop, ha2}));
}

std::optional<std::uint64_t> parse_nonce_count(std::string_view nc) {
    // Eight digits reach at most 0xFFFFFFFF, so the sum below cannot overflow. 0000001f gives 31.
    if (nc.empty() || nc.size() > 8) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : nc) {
        const int d = util::hex_value(c);
        if (d < 0) return std::nullopt;
        v = v * 16 + static_cast<std::uint64_t>(d);
    }
    return v;
}

std::uint64_t digest_clock_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

std::string NonceBook::issue(std::uint64_t now_ms) const {
    std::string body = fmt::format("{:x}", now_ms);
    for (std::size_t i = 0; i < kRandomChars; ++i)
        body.push_back(kDigestTokenAlphabet[digest_random_below(kDigestTokenAlphabet.size())]);
    return signer_.sign(body);
}

std::optional<std::uint64_t> NonceBook::issued_at(std::string_view nonce) const {
    const auto body = signer_.verify(nonce);
    // A body of 20 characters or fewer has no clock digits, and a shorter one would make the
    // unsigned length below wrap around.
    if (!body || body->size() <= kRandomChars) return std::nullopt;
    const auto clock = body->substr(0, body->size() - kRandomChars);
    std::uint64_t ms = 0;
    auto [end, ec] = std::from_chars(clock.data(), clock.data() + clock.size(), ms, 16);
    if (ec != std::errc{} || end != clock.data() + clock.size()) return std::nullopt;
    return ms;
}

// The future test comes first because the subtraction is unsigned and would wrap. An age of 299999
// ms still passes; 300000 ms is too old.
bool NonceBook::too_old(std::uint64_t issued, std::uint64_t now_ms) const {
    // A nonce from the future (the clock was set back) is not taken either.
    return issued > now_ms || now_ms - issued >= static_cast<std::uint64_t>(
                                                    std::chrono::milliseconds(kMaxAge).count());
}

// True is no reservation: two requests with the same nonce may both get it before either calls
// spend, so spend's result decides.
bool NonceBook::valid(std::string_view nonce, std::uint64_t now_ms) const {
    const auto issued = issued_at(nonce);
    if (!issued || too_old(*issued, now_ms)) return false;
    std::lock_guard lock(mutex_);
    return !spent_.contains(nonce);
}

bool NonceBook::spend(std::string_view nonce, std::uint64_t now_ms) {
    const auto issued = issued_at(nonce);
    if (!issued || too_old(*issued, now_ms)) return false;
    std::lock_guard lock(mutex_);
    // Pruning runs when the book reaches a threshold, then sets the next at twice what is left, at
    // least 1024: 700 survivors give 1400, 100 give 1024. This keeps full scans rare. A dropped
    // entry already fails the age test that comes before any lookup.
    if (spent_.size() >= prune_at_) {
        std::erase_if(spent_, [&](const auto& entry) { return too_old(entry.second, now_ms); });
        prune_at_ = std::max<std::size_t>(1024, spent_.size() * 2);
    }
    // The insertion tests and records in one step under the lock, so of several callers racing
    // with one nonce a single one gets true.
    return spent_.emplace(std::string(nonce), *issued).second;
}

std::size_t NonceBook::size() const {
    std::lock_guard lock(mutex_);
    return spent_.size();
}

// One book must serve both the challenge and its answer, since the signer and the spent nonces
// live in it.
NonceBook& nonce_book() {
    static NonceBook book;
    return book;
}

}  // namespace zeri::ws::admin
