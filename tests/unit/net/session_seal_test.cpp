/*
 * Checks that a map of strings can be sealed into cookie text and opened again only when text and
 * key are intact. seal_session takes the entries, a key and optionally a time; open_session
 * returns the entries or nullopt, and open_session_dated returns the sealing time with them. Most
 * tests share a fixed key read from hex. The key behind session_key() belongs to the whole
 * process, so the test that sets it must put the old one back.
 */
#include "net/session_seal.h"

#include <gtest/gtest.h>

// Named, not anonymous: the test files are compiled in batches.
namespace session_seal_test {

using namespace zeri::net;
using Entries = std::map<std::string, std::string>;

const std::string kHex =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
    "202122232425262728292A2B2C2D2E2F303132333435363738393a3b3c3d3e3f";

// The order matters: a character's index is the six-bit value it stands for, and the bit-flip test
// computes with it.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

SessionKey test_key() {
    return session_key_from_hex(kHex).value();
}

const Entries kSample = {
    {"user_name", "admin"},
    {"lang", "zh-CN"},
    {"empty", ""},
    {"text", "quote \" backslash \\ \xE4\xB8\xAD\xE6\x96\x87 \n"},
};

TEST(SessionSeal, RoundTripsAnyTextState) {
    const auto key = test_key();
    // Bytes that are no UTF-8 (a name typed in a legacy encoding, say) and NUL come back as they were.
    const Entries bytes = {{"use\x80r", std::string("\xff\xfe\0\xc3", 4)}, {"lang", "zh"}};
    for (const Entries& entries : {kSample, Entries{}, Entries{{"k", ""}}, Entries{{"", "v"}}, bytes}) {
        auto sealed = seal_session(entries, key);
        // The text has no '=' padding and no character that would need quoting in a cookie.
        EXPECT_EQ(sealed.find_first_not_of(kAlphabet), std::string::npos) << sealed;
        EXPECT_EQ(open_session(sealed, key), entries);
    }
}

TEST(SessionSeal, FreshNoncePerSeal) {
    const auto key = test_key();
    auto a = seal_session(kSample, key);
    auto b = seal_session(kSample, key);
    // Equal states give different texts, so sealed texts cannot be compared to find out whether
    // the states match.
    EXPECT_NE(a, b);
    EXPECT_EQ(open_session(a, key), kSample);
    EXPECT_EQ(open_session(b, key), kSample);
}

TEST(SessionSeal, AnyChangedCharacterIsRefused) {
    const auto key = test_key();
    // Three lengths, so the last character carries 0, 2 and 4 unused bits once each.
    for (std::string pad : {"", "x", "xy"}) {
        // The "pad" entry is present even when empty, so only the length of its value varies
        // between rounds.
        auto entries = kSample;
        entries["pad"] = pad;
        const auto sealed = seal_session(entries, key);
        for (std::size_t i = 0; i < sealed.size(); ++i) {
            // Flip the lowest and the highest of the six bits the character stands for.
            const auto value = kAlphabet.find(sealed[i]);
            for (std::size_t flip : {1u, 32u}) {
                auto changed = sealed;
                // Flipping one bit of a value from 0 to 63 stays in that range, so the result is
                // still in the alphabet: 'A' (0) becomes 'B' (1) or 'g' (32). Refusal must
                // therefore come from the content, including unused bits in the last character.
                changed[i] = kAlphabet[value ^ flip];
                EXPECT_EQ(open_session(changed, key), std::nullopt) << "position " << i;
            }
        }
    }
}

TEST(SessionSeal, TruncatedExtendedOrForeignTextsAreRefused) {
    const auto key = test_key();
    const auto sealed = seal_session(kSample, key);
    // Starts at zero, so the empty text is covered along with each shorter prefix.
    for (std::size_t n = 0; n < sealed.size(); ++n)
        EXPECT_EQ(open_session(sealed.substr(0, n), key), std::nullopt) << "length " << n;
    for (const std::string& bad :
         {sealed + "A", sealed + "AA", sealed + "=", "=" + sealed, sealed.substr(0, 10) + "+" + sealed.substr(11),
          sealed.substr(0, 10) + "/" + sealed.substr(11), sealed.substr(0, 10) + " " + sealed.substr(11),
          std::string("not a cookie")})
        EXPECT_EQ(open_session(bad, key), std::nullopt) << bad;
}

TEST(SessionSeal, OtherKeyCannotOpen) {
    auto key = test_key();
    const auto sealed = seal_session(kSample, key);
    auto other = key;
    other[63] ^= 1;  // the second half of the key counts too
    EXPECT_EQ(open_session(sealed, other), std::nullopt);
    EXPECT_EQ(open_session(sealed, random_session_key()), std::nullopt);
}

TEST(SessionSeal, KeyFromHex) {
    auto key = session_key_from_hex(kHex);
    ASSERT_TRUE(key);
    for (std::size_t i = 0; i < key->size(); ++i) EXPECT_EQ((*key)[i], i);

    std::string upper = kHex;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(session_key_from_hex(upper), key);

    // The lengths are 0, 127, 129, 128, 128 and 64 digits. The two of the right length fail on a
    // single character, 'g' at the end and a space at the start.
    for (const std::string& bad : {std::string(), kHex.substr(1), kHex + "0", kHex.substr(0, 127) + "g",
                                   " " + kHex.substr(1), kHex.substr(0, 64)})
        EXPECT_EQ(session_key_from_hex(bad), std::nullopt) << bad;
}

TEST(SessionSeal, ProcessKeyIsRandomUntilSetAndThenTheSetOne) {
    EXPECT_NE(random_session_key(), random_session_key());
    const SessionKey before = session_key();
    EXPECT_NE(before, SessionKey{});
    set_session_key(test_key());
    EXPECT_EQ(session_key(), test_key());
    EXPECT_EQ(open_session(seal_session(kSample, session_key()), test_key()), kSample);
    // Later tests in the same process would otherwise run with the test key. The checks above are
    // EXPECTs, which do not return early, so a failed one cannot skip this.
    set_session_key(before);
}

TEST(NetSessionSeal, SealCarriesItsTimeInSeconds) {
    const auto key = random_session_key();
    const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)) +
                    std::chrono::milliseconds(999);
    auto opened = open_session_dated(seal_session({{"user", "a"}}, key, at), key);
    ASSERT_TRUE(opened);
    // The 999 ms are cut off, not rounded up. The seal opens despite its old date, so judging the
    // age is left to the caller.
    EXPECT_EQ(opened->issued, std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
    EXPECT_EQ(opened->entries, (std::map<std::string, std::string>{{"user", "a"}}));
    // sealed now by default
    auto fresh = open_session_dated(seal_session({}, key), key);
    ASSERT_TRUE(fresh);
    // Dropping the fraction can make a new seal look almost a second old; five seconds leave room
    // for that and for a slow run.
    EXPECT_LT(std::chrono::system_clock::now() - fresh->issued, std::chrono::seconds(5));
}

}  // namespace session_seal_test
