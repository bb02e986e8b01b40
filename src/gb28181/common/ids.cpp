/*
 * Makes the random and clock-based identifiers put into SIP messages. Random characters all come
 * from one path: OpenSSL's generator, narrowed without bias to an index into an alphabet. Tags use
 * the clock alone, and clock tokens mix both sources.
 */
#include "gb28181/common/ids.h"

#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <stdexcept>

#include <fmt/format.h>

namespace zeri::gb28181::common {

namespace {

constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kLowerAlnum = "0123456789abcdefghijklmnopqrstuvwxyz";

std::uint32_t random_u32() {
    std::uint32_t v = 0;
    // Throws rather than going on with a predictable value, so every random identifier here can
    // throw.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) throw std::runtime_error("no random bytes");
    return v;
}

// Uniform in [0, n), by rejection.
std::uint32_t random_below(std::uint32_t n) {
    // The largest multiple of n that UINT32_MAX reaches. For n = 10 it is 4294967290, and the six
    // values from there up are drawn again, as they would favour the digits 0 to 5. n must not be
    // 0, so an alphabet must not be empty.
    const std::uint32_t limit = UINT32_MAX - UINT32_MAX % n;
    for (;;) {
        const auto v = random_u32();
        if (v < limit) return v % n;
    }
}

std::uint64_t clock_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

}  // namespace

// Returns a view of the caller's own text when the id passes, so the result must not outlive it.
std::string_view loggable_id(std::string_view id) { return is_gb_id(id) ? id : std::string_view("(invalid id)"); }

std::string random_chars(std::size_t n, std::string_view alphabet) {
    std::string out(n, '0');
    for (auto& c : out) c = alphabet[random_below(static_cast<std::uint32_t>(alphabet.size()))];
    return out;
}

std::string random_digits(std::size_t n) { return random_chars(n, kDigits); }

std::string make_tag() { return std::to_string(clock_ms()); }
std::string make_branch() { return "z9hG4bK" + random_digits(10); }
std::string make_call_id() { return random_digits(32); }
std::string make_sn() { return random_digits(9); }
std::string make_ssrc_last4char() { return random_digits(4); }
std::string make_six_sn() { return random_digits(6); }

std::string make_clock_token(std::size_t random) {
    std::string out = fmt::format("{:x}", clock_ms()) + random_chars(random, kLowerAlnum);
    // A Fisher-Yates shuffle from the end: each place swaps with one at or before it, which makes
    // all orders equally likely.
    for (std::size_t i = out.size(); i > 1; --i) std::swap(out[i - 1], out[random_below(static_cast<std::uint32_t>(i))]);
    return out;
}

std::string make_cnonce() { return make_clock_token(8); }

}  // namespace zeri::gb28181::common
