// The console's Digest login: challenge, header reading, expected answer and the nonce book.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "support/md5.h"
#include "ws/admin/digest.h"
#include "ws/admin/user.h"

// Named, not anonymous: the test files are compiled in batches.
namespace digest_test {

using namespace zeri::ws::admin;
using zeri::test::md5_hex;

TEST(WsDigest, ChallengeHeaderAndTokenForms) {
    std::set<std::string> seen;
    // Two rounds are needed to see that a second challenge repeats neither value of the first.
    for (int i = 0; i < 2; ++i) {
        DigestChallenge c = make_www_authenticate();
        EXPECT_EQ(c.realm, "OrvaneManager");
        EXPECT_EQ(c.qop, "auth");
        EXPECT_EQ(c.header, R"(Digest realm="OrvaneManager", qop="auth", nonce=")" + c.nonce + R"(", opaque=")" +
                                c.opaque + "\"");
        // nonce: 11 clock digits today, 20 random characters and the MAC; opaque: the clock digits
        // and 10 random characters shuffled; all digits or lower-case letters
        EXPECT_TRUE(std::regex_match(c.nonce, std::regex("[0-9a-f]{11}[0-9a-z]{20}[0-9a-f]{32}"))) << c.nonce;
        // The shuffle leaves no fixed place for the clock digits in the opaque, so only its
        // length, 11 + 10, and its alphabet can be checked.
        EXPECT_TRUE(std::regex_match(c.opaque, std::regex("[0-9a-z]{21}"))) << c.opaque;
        // insert reports false for a value already in the set. Nonce and opaque can share one set
        // because their lengths, 63 and 21, keep them apart.
        EXPECT_TRUE(seen.insert(c.nonce).second);
        EXPECT_TRUE(seen.insert(c.opaque).second);
    }
}

TEST(WsDigest, TokenHoldsTheClockDigitsShuffled) {
    // Two strings hold the same characters, repeats included, exactly when their sorted forms are
    // equal.
    auto sorted = [](std::string s) {
        std::sort(s.begin(), s.end());
        return s;
    };
    const std::string clock = "18b2f3c4d5e";  // 0x18b2f3c4d5e
    std::set<std::string> orders;
    for (int i = 0; i < 20; ++i) {
        // A second argument of 0 adds no random characters, so the token is made of the clock's
        // hex digits alone.
        std::string t = make_digest_token(0x18b2f3c4d5e, 0);
        EXPECT_EQ(sorted(t), sorted(clock));
        orders.insert(t);
    }
    // The eleven digits are all different and can stand in 11! orders, about 40 million, so twenty
    // equal results by chance are practically ruled out.
    EXPECT_GT(orders.size(), 1u) << "never shuffled";
    // A clock of zero still gives one digit, not an empty string. Below, 0xF is one digit and
    // three random characters make four.
    EXPECT_EQ(make_digest_token(0, 0), "0");
    EXPECT_EQ(make_digest_token(0xF, 3).size(), 4u);
}

TEST(WsDigest, HeaderReading) {
    const std::string good =
        R"(Digest username="admin", realm="OrvaneManager", nonce="n1", uri="/user/auth", algorithm=MD5, )"
        R"(response="abc", opaque="o1", qop=auth, nc=00000001, cnonce="c1")";
    auto a = parse_authorization(good);
    // A failed parse has to end the test here, since reading through an empty optional is
    // undefined.
    ASSERT_TRUE(a);
    // Quoted values come back without their quotes, while nc and qop were sent bare and are taken
    // as they are. The algorithm parameter is accepted but not among the values checked.
    EXPECT_EQ(a->username, "admin");
    EXPECT_EQ(a->realm, "OrvaneManager");
    EXPECT_EQ(a->nonce, "n1");
    EXPECT_EQ(a->uri, "/user/auth");
    EXPECT_EQ(a->response, "abc");
    EXPECT_EQ(a->opaque, "o1");
    EXPECT_EQ(a->nc, "00000001");
    EXPECT_EQ(a->cnonce, "c1");
    EXPECT_EQ(a->qop, "auth");

    struct Case {
        const char* what;
        std::string header;
        bool parses;
    };
    // The leading space separates this tail from the username that each case puts before it.
    const std::string rest = R"( realm="r", nonce="n", uri="/u", response="x", opaque="o", nc=1, cnonce="c")";
    // The scheme must be spelled "Digest" exactly, unlike the method name that is_digest_method
    // accepts in any letter case. A missing cnonce or an empty username fails the parse, a missing
    // qop does not. The bytes C3 BC are a UTF-8 letter, so even well-formed text is refused
    // outside ASCII.
    const Case cases[] = {
        {"lower-case scheme", R"(digest username="a",)" + rest, false},
        {"other scheme", R"(Basic username="a",)" + rest, false},
        {"fewer than five words", R"(Digest username="a", realm="r", nonce="n", uri="/u")", false},
        {"missing cnonce", R"(Digest username="a", realm="r", nonce="n", uri="/u", response="x", opaque="o", nc=1)", false},
        {"empty username", R"(Digest username="",)" + rest, false},
        {"non-ASCII byte", "Digest username=\"m\xC3\xBC\"," + rest, false},
        {"control byte", "Digest username=\"a\x01\"," + rest, false},
        {"tabs separate words", "Digest\tusername=\"a\",\t" + rest, true},
        {"no qop is fine", R"(Digest username="a",)" + rest, true},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_authorization(c.header).has_value(), c.parses) << c.what;
}

TEST(WsDigest, ValuesAsTheVerificationSeesThem) {
    // Supplies realm, nonce, uri, response and opaque, so that each case spells out only username,
    // nc, cnonce and qop.
    auto read = [](std::string params) {
        return parse_authorization(R"(Digest realm="r", nonce="n", uri="/u", response="x", opaque="o", )" + params);
    };
    // curl's base64 cnonce ends in "=": split at the first "=" only, it is read whole
    auto a = read(R"(username="a", nc=00000001, cnonce="MTIzNDU2Nzg5MA==")");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->cnonce, "MTIzNDU2Nzg5MA==");
    // nc in quotes loses them; qop keeps its quotes; a later key replaces the earlier one
    a = read(R"(username="a", username="b", nc="00000002", cnonce=c, qop="auth")");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->username, "b");
    EXPECT_EQ(a->nc, "00000002");
    EXPECT_EQ(a->cnonce, "c");
    // The value is six characters long here, so a comparison with a plain auth would not match it.
    EXPECT_EQ(a->qop, "\"auth\"");
    // one double quote alone stays; trailing commas all go; a word without "=" is skipped
    a = read(R"(username=", nc=1,,, cnonce=c stray)");
    ASSERT_TRUE(a);
    // Once the comma is cut off, the value is a single quote character. Taking quotes off needs a
    // pair, so it stays.
    EXPECT_EQ(a->username, "\"");
    EXPECT_EQ(a->nc, "1");
    // a uri with "=" is kept whole after its first "="
    a = parse_authorization(R"(Digest username="a", realm="r", nonce="n", uri="/x?a=b", response="x", opaque="o", nc=1, cnonce=c)");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->uri, "/x?a=b");
}

TEST(WsDigest, ExpectedResponseIsRfc2617WithPost) {
    // The expected answer is built from its parts with the test's own MD5 helper: user, realm and
    // password here, method and uri next, then both hashes around nonce, nc, cnonce and qop.
    // digest_response has no method parameter, so POST is fixed inside it.
    const std::string ha1 = md5_hex("Mufasa:OrvaneManager:Circle Of Life");
    const std::string ha2 = md5_hex("POST:/user/auth");
    const std::string want = md5_hex(ha1 + ":nonce1:00000001:0a4f113b:auth:" + ha2);
    EXPECT_EQ(digest_response("Mufasa", "OrvaneManager", "Circle Of Life", "nonce1", "/user/auth", "00000001",
                              "0a4f113b", "auth"),
              want);
    // RFC 2617's own example answer is for GET, so ours differs from it
    EXPECT_NE(digest_response("Mufasa", "testrealm@host.com", "Circle Of Life", "dcd98b7102dd2f0e8b11d0f600bfb0c093",
                              "/dir/index.html", "00000001", "0a4f113b", "auth"),
              "6629fae49393a05397450978507c4ef1");
}

TEST(WsDigest, NonceCounts) {
    struct Case {
        const char* nc;
        std::optional<std::uint64_t> value;
    };
    // The count is read as one to eight hex digits in either letter case, so "0000000A" is 10 and
    // nine digits are too many. A sign or an "0x" prefix, which strtoul would take, is refused.
    const Case cases[] = {{"00000001", 1}, {"1", 1}, {"0000000A", 10}, {"ffffffff", 0xffffffffu},
                          {"", std::nullopt}, {"123456789", std::nullopt}, {"-1", std::nullopt}, {"0x1", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(parse_nonce_count(c.nc), c.value) << c.nc;
}

TEST(WsDigest, NonceBookRefusesReplayAgeAndStrangers) {
    NonceBook book;
    // The book is told the time on each call, so the test moves through minutes by adding to t0
    // and never has to wait.
    const std::uint64_t t0 = digest_clock_ms();
    const std::uint64_t minute = 60'000;
    const std::string n1 = book.issue(t0);
    EXPECT_TRUE(book.valid(n1, t0));
    EXPECT_TRUE(book.valid(n1, t0 + 4 * minute));
    // The limit is exclusive: at four minutes the nonce still holds, at exactly 300,000 ms it does
    // not.
    EXPECT_FALSE(book.valid(n1, t0 + 5 * minute)) << "five minutes old";
    EXPECT_FALSE(book.valid(n1, t0 - 1)) << "from the future";

    struct Case {
        const char* what;
        std::string nonce;
    };
    std::string flipped = n1;
    // Another hex digit is put in, so the nonce keeps its length and alphabet: "1" becomes "2",
    // anything else becomes "1".
    flipped[0] = flipped[0] == '1' ? '2' : '1';
    // The first case comes from a second book: a nonce counts only in the book that issued it,
    // even if its form and time are right. The MAC is the last 32 characters, which is where the
    // two cuts are made.
    const Case strangers[] = {
        {"another book's nonce", NonceBook().issue(t0)},
        {"a changed clock part", flipped},
        {"the nonce without its MAC", n1.substr(0, n1.size() - 32)},
        {"the MAC alone", n1.substr(n1.size() - 32)},
        {"empty", ""},
    };
    for (const auto& c : strangers) {
        // valid only asks, spend also records. Both must refuse a stranger, or a caller using just
        // one of them would let it in.
        EXPECT_FALSE(book.valid(c.nonce, t0)) << c.what;
        EXPECT_FALSE(book.spend(c.nonce, t0)) << c.what;
    }

    // a right answer spends the nonce: the same header again, or a higher count, is refused
    EXPECT_EQ(book.size(), 0u);
    EXPECT_TRUE(book.spend(n1, t0));
    EXPECT_FALSE(book.valid(n1, t0));
    EXPECT_FALSE(book.spend(n1, t0));
    // The refused second spend adds no second entry.
    EXPECT_EQ(book.size(), 1u);
}

TEST(WsDigest, ChallengesLeaveNothingBehind) {
    NonceBook book;
    const std::uint64_t t0 = digest_clock_ms();
    const std::string first = book.issue(t0);
    // Issuing stores nothing, so a flood of challenges can neither grow the book nor push out an
    // earlier nonce. What valid needs is carried in the nonce itself.
    for (int i = 0; i < 20'000; ++i) book.issue(t0 + 1);
    EXPECT_EQ(book.size(), 0u);
    EXPECT_TRUE(book.valid(first, t0 + 2)) << "a nonce handed out before them all still holds";
}

TEST(WsDigest, SpentNoncesAreForgottenOnceTooOld) {
    NonceBook book;
    const std::uint64_t t0 = digest_clock_ms();
    for (int i = 0; i < 1024; ++i) EXPECT_TRUE(book.spend(book.issue(t0), t0));
    // Six minutes is past the five-minute limit, so none of the 1024 spent nonces could be
    // accepted any more and their entries have no further use.
    const std::uint64_t later = t0 + 6 * 60'000;
    const std::string fresh = book.issue(later);
    EXPECT_TRUE(book.spend(fresh, later));
    // Only the fresh nonce is left. There is no separate purge call: the old entries go in the
    // course of the later issue and spend.
    EXPECT_EQ(book.size(), 1u);
}

TEST(WsDigest, MethodInAnyLetterCase) {
    // The whole word has to match, so a space at either end or one more letter is enough to refuse
    // it.
    for (const char* yes : {"Digest", "DIGEST", "digest", "dIgEsT"}) EXPECT_TRUE(is_digest_method(yes)) << yes;
    for (const char* no : {"", "Digest ", " Digest", "Basic", "plain", "Digestx"}) EXPECT_FALSE(is_digest_method(no)) << no;
}

}  // namespace digest_test
