// The test helper that takes the blanks out of a streamed list: only those between tokens go.
#include "support/json_blanks.h"

#include <gtest/gtest.h>

// Named, not anonymous: the test files are compiled in batches.
namespace json_blanks_test {

TEST(Unblanked, TakesBlanksBetweenTokensAndKeepsThoseInStrings) {
    const struct {
        const char* name;
        const char* text;
        const char* unblanked;
    } cases[] = {
        {"between items", R"({"code":200,"list":[1 ,  7,7 ]} )", R"({"code":200,"list":[1,7,7]})"},
        {"every kind of white space", "{ \"a\" :\t[1,\r\n2] }\n", R"({"a":[1,2]})"},
        {"inside a string", R"(["a b" , " c "])", R"(["a b"," c "])"},
        {"after an escaped quote", R"(["x\" y" , "z"])", R"(["x\" y","z"])"},
        {"after an escaped backslash", R"(["x\\" , " y"])", R"(["x\\"," y"])"},
        {"a key with blanks", R"({"a key" : "a value"})", R"({"a key":"a value"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(zeri::test::unblanked(c.text), c.unblanked);
    }
}

}  // namespace json_blanks_test
