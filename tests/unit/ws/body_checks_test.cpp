// The typed body checks of the forwarding rows.
#include "ws/body_checks.h"

#include <gtest/gtest.h>

#include "core/json.h"

namespace body_checks_test {

namespace fw = zeri::ws;
using fw::Type;

// Values are given as JSON text because the way a number is written matters: 10.0 and 1e3 are
// whole in value but are refused as Unsigned.
TEST(ConsoleBodyChecks, TypesAsTheRowsNameThem) {
    struct Case {
        Type type;
        const char* value;  // JSON text
        bool ok;
    };
    // Unsigned reaches 18446744073709551615, the largest 64-bit value, and one more fails.
    // Positive only takes away zero, and Port keeps 1 to 65535. A path needs a leading slash and
    // at least one name, and ".." is refused as a whole part but allowed inside a name such as
    // b..c. A host may be a bare IPv6 address like ::1, yet h:80 fails because a port does not
    // belong in it.
    const Case cases[] = {
        {Type::Bool, "true", true},
        {Type::Bool, "false", true},
        {Type::Bool, "\"true\"", false},
        {Type::Bool, "null", false},
        {Type::Bool, "1", false},
        {Type::Unsigned, "0", true},
        {Type::Unsigned, "18446744073709551615", true},
        {Type::Unsigned, "18446744073709551616", false},
        {Type::Unsigned, "-1", false},
        {Type::Unsigned, "1.5", false},
        {Type::Unsigned, "10.0", false},
        {Type::Unsigned, "1e3", false},
        {Type::Unsigned, "\"10\"", false},
        {Type::Positive, "0", false},
        {Type::Positive, "1", true},
        {Type::Positive, "70000", true},
        {Type::Positive, "18446744073709551615", true},
        {Type::Port, "0", false},
        {Type::Port, "1", true},
        {Type::Port, "65535", true},
        {Type::Port, "65536", false},
        {Type::Port, "8080.0", false},
        {Type::Text, "\"\"", true},
        {Type::Text, "1", false},
        {Type::NonEmptyText, "\"\"", false},
        {Type::NonEmptyText, "\" \"", true},
        {Type::Array, "[]", true},
        {Type::Array, "{}", false},
        {Type::Object, "{}", true},
        {Type::Object, "[]", false},
        {Type::AbsolutePath, "\"/usr/local/nvr\"", true},
        {Type::AbsolutePath, "\"/a/b..c/.d\"", true},
        {Type::AbsolutePath, "\"/\"", false},
        {Type::AbsolutePath, "\"//\"", false},
        {Type::AbsolutePath, "\"\"", false},
        {Type::AbsolutePath, "\"nvr\"", false},
        {Type::AbsolutePath, "\"/a/../etc\"", false},
        {Type::AbsolutePath, "\"/a/..\"", false},
        {Type::AbsolutePath, "\"/a\\u0000b\"", false},
        {Type::Host, "\"192.168.1.2\"", true},
        {Type::Host, "\"::1\"", true},
        {Type::Host, "\"rest-2.example_x.org\"", true},
        {Type::Host, "\"\"", false},
        {Type::Host, "\"a b\"", false},
        {Type::Host, "\"a/b\"", false},
        {Type::Host, "\"u@h\"", false},
        {Type::Host, "\"h?x\"", false},
        {Type::Host, "\"h#x\"", false},
        {Type::Host, "\"h%2f\"", false},
        {Type::Host, "\"a..b\"", false},
        {Type::Host, "\"h:80\"", false},
        {Type::Host, "1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // Kept in a variable because has_type takes a pointer to the value.
        auto v = zeri::json::parse(c.value).value();
        // The type is printed as well, since the trace shows only the value and a text such as 1
        // is tried under several types.
        EXPECT_EQ(fw::has_type(&v, c.type), c.ok) << static_cast<int>(c.type);
    }
    // A null pointer, meaning no value at all, fails the check instead of being read.
    EXPECT_FALSE(fw::has_type(nullptr, Type::Text));
}

// Needs are tried in the order of the table and the first that fails gives the answer; nullopt
// means all of them hold.
TEST(ConsoleBodyChecks, FirstFailingNeedDecidesAndNestedMembersAreLookedUpOneLevelDown) {
    // Each row gives the enclosing object, the member, its type and the message on failure. An
    // empty first field looks in the body itself, and an empty message falls back to "invalid
    // request!".
    static constexpr fw::Need needs[] = {
        {"", "enable", Type::Bool, "the property 'enable' is missing"},
        {"audio", "codec", Type::Text, "the property of the audio's codec is missing"},
        {"video", "port", Type::Port, ""},
    };
    struct Case {
        const char* body;
        std::optional<std::string_view> failure;
    };
    // In the third body both enable and the codec are missing, and enable is reported because its
    // row comes first. With enable present, audio as a plain string has no members, so the codec
    // counts as missing. A missing port and a port of 0 give the same answer.
    const Case cases[] = {
        {R"({"enable":true,"audio":{"codec":""},"video":{"port":1}})", std::nullopt},
        {R"([])", "the property 'enable' is missing"},
        {R"({"audio":"aac"})", "the property 'enable' is missing"},
        {R"({"enable":false,"audio":"aac","video":{}})", "the property of the audio's codec is missing"},
        {R"({"enable":false,"audio":{"codec":"aac"}})", "invalid request!"},
        {R"({"enable":false,"audio":{"codec":"aac"},"video":{"port":0}})", "invalid request!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(fw::first_failure(zeri::json::parse(c.body).value(), needs), c.failure);
    }
}

}  // namespace body_checks_test
