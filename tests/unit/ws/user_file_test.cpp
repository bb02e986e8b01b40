// The console's user file as the plain and the Digest login read it.
#include <gtest/gtest.h>

#include "ws/admin/user_file.h"

// Named, not anonymous: the test files are compiled in batches.
namespace user_file_test {

using namespace zeri::ws::admin;

// A login matches when some line has the name as its first word and the password as one of the
// words after it, so a line may hold several passwords and a name may have several lines.
TEST(WsUserFile, PlainLoginRules) {
    struct Case {
        const char* what;
        std::string file, name, pwd;
        bool match;
    };
    // The ideographic space is a literal of its own because a hex escape runs on over hex digits,
    // and the "ad" of admin would be swallowed by it. In the last row the CR is followed by no LF,
    // so it only separates words and x becomes a second password.
    const Case cases[] = {
        {"name and password", "admin Secret1\n", "admin", "Secret1", true},
        {"password letter case", "admin Secret1\n", "admin", "secret1", false},
        {"name letter case", "admin Secret1\n", "Admin", "Secret1", false},
        {"either of two passwords", "admin one two\n", "admin", "two", true},
        {"the first of two", "admin one two\n", "admin", "one", true},
        {"the name is no password", "admin one\n", "admin", "admin", false},
        {"comment line", "#admin pw\n", "#admin", "pw", false},
        {"two-byte line", "ab\n", "a", "b", false},
        {"three-byte line", "a b", "a", "b", true},
        {"name alone", "admin\n", "admin", "", false},
        {"CR LF and blanks around", "  \tadmin  pw \r\nx y\r\n", "admin", "pw", true},
        {"a later line of the name", "admin other\nadmin pw\n", "admin", "pw", true},
        {"trailing blank in the name", "admin pw\n", "admin ", "pw", false},
        {"no-break space separates", "admin\xC2\xA0pw\n", "admin", "pw", true},
        {"ideographic space trims", "\xE3\x80\x80" "admin pw\xE3\x80\x80\n", "admin", "pw", true},
        {"tab and vertical tab separate", "admin\t\vpw", "admin", "pw", true},
        {"no line end at the end", "x y\nadmin pw", "admin", "pw", true},
        {"empty file", "", "admin", "pw", false},
        {"non-ASCII name and password", "m\xC3\xBCller p\xC3\xA4ss\n", "m\xC3\xBCller", "p\xC3\xA4ss", true},
        {"a CR inside a line separates words", "admin pw\rx\n", "admin", "x", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(plain_login_matches(c.file, c.name, c.pwd), c.match) << c.what;
    }
}

// Unlike the plain login, one password is picked: "admin one two" yields just "one", and a later
// line of the same name is not consulted once a line has given a password.
TEST(WsUserFile, DigestReadsTheFirstLineAndItsSecondWord) {
    struct Case {
        const char* what;
        std::string file, name;
        std::optional<std::string> password;
    };
    // A line with the name alone does not end the search as an empty password would; the next line
    // supplies pw.
    const Case cases[] = {
        {"second word only", "admin one two\n", "admin", "one"},
        {"first line decides", "admin one\nadmin two\n", "admin", "one"},
        {"name alone skipped", "admin\nadmin pw\n", "admin", "pw"},
        {"two bytes are enough", "a b\n", "a", "b"},
        {"comment skipped", "# admin pw\nadmin real\n", "admin", "real"},
        {"unknown name", "admin pw\n", "root", std::nullopt},
        {"trimmed", " admin pw \r\n", "admin", "pw"},
    };
    for (const auto& c : cases) EXPECT_EQ(digest_password(c.file, c.name), c.password) << c.what;
}

TEST(WsUserFile, TextThatIsNotUtf8MatchesNothing) {
    // One bad byte voids the whole text, even though the line before it is valid and would match.
    EXPECT_FALSE(plain_login_matches("admin pw\n\xFF\n", "admin", "pw"));
    // C0 80 is an overlong form of NUL, which UTF-8 forbids.
    EXPECT_EQ(digest_password("admin pw\n\xC0\x80", "admin"), std::nullopt);
    EXPECT_TRUE(plain_login_lines("\xFF").empty());
}

TEST(WsUserFile, LinesAsThePlainLoginSeesThem) {
    // The words are views, so the text behind them must live as long as lines is used; a string
    // literal lives for the whole program.
    auto lines = plain_login_lines("# c\nab\nadmin  a\tb\n\n u  v \n");
    // Fatal, because the indexing below would run past the end of a shorter result.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], (std::vector<std::string_view>{"admin", "a", "b"}));
    EXPECT_EQ(lines[1], (std::vector<std::string_view>{"u", "v"}));
}

}  // namespace user_file_test
