// Template filling, value checks and layout reading of the player pages.
#include <gtest/gtest.h>

#include "core/json.h"
#include "util/text.h"
#include "ws/app/player.h"

// Named, not anonymous: the test files are compiled in batches.
namespace player_test {

using namespace zeri::ws::app;

TEST(WsPlayer, TemplateFilling) {
    struct Case {
        const char* what;
        std::string text;
        // A vector, not a map, because the order of the placeholders decides the result.
        std::vector<Placeholder> values;
        std::string want;
    };
    // Each placeholder gets one pass over the text left by the one before: "{host}" becomes
    // "a{port}b", and the {port} pass turns that into "a80b". Within a pass the search goes on
    // behind the inserted value, or "{x}" replaced by "{x}{x}" would never end. In "{{x}}" the
    // match starts at the second brace, so the outer pair remains.
    const Case cases[] = {
        {"every occurrence", "{host}:{port} {host} {stream_name}", {{"{host}", "h"}, {"{port}", "1"}, {"{stream_name}", "s"}},
         "h:1 h s"},
        {"a later placeholder fills what an earlier one inserted", "{host}", {{"{host}", "a{port}b"}, {"{port}", "80"}},
         "a80b"},
        {"an earlier one does not", "{port}", {{"{host}", "h"}, {"{port}", "{host}"}}, "{host}"},
        {"the inserted value is not searched again", "{x}", {{"{x}", "{x}{x}"}}, "{x}{x}"},
        {"no overlap", "{{x}}", {{"{x}", "y"}}, "{y}"},
        {"without placeholders unchanged", "plain <p>", {{"{host}", "h"}}, "plain <p>"},
        {"empty template", "", {{"{host}", "h"}}, ""},
        {"at both ends", "{a}mid{a}", {{"{a}", ""}}, "mid"},
    };
    for (const auto& c : cases) EXPECT_EQ(fill_template(c.text, c.values), c.want) << c.what;
}

TEST(WsPlayer, ValueChecksAndEscaping) {
    // The ampersand of an inserted entity must not be escaped again: "<" gives "&lt;", not
    // "&amp;lt;".
    EXPECT_EQ(zeri::util::escape_markup(R"(<script>alert("x")</script>&')"),
              "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&amp;&apos;");
    EXPECT_EQ(zeri::util::escape_markup("plain-name_1"), "plain-name_1");

    // Only the characters are judged, not whether the host exists. Quotes and angle brackets could
    // break out of the page's markup, and braces could form a placeholder that a later filling
    // pass would replace.
    for (const char* ok : {"127.0.0.1", "example.com", "[::1]", "fe80::1", "cam-1.local"}) EXPECT_TRUE(is_host_text(ok)) << ok;
    for (const char* bad : {"", "a b", "h\"", "<x>", "a/b", "h{port}", "x'y", "\xC3\xA9"}) EXPECT_FALSE(is_host_text(bad)) << bad;
    EXPECT_FALSE(is_host_text(std::string(256, 'a')));

    // 18446744073709551615 is the largest 64-bit value and has 20 digits. The refused number has
    // 21.
    for (const char* ok : {"0", "8080", "1700000000000", "18446744073709551615"}) EXPECT_TRUE(is_digits(ok)) << ok;
    for (const char* bad : {"", "-1", "1.5", "1e3", " 1", "80a", "123456789012345678901"})
        EXPECT_FALSE(is_digits(bad)) << bad;
}

TEST(WsPlayer, LayoutDefaultsTypesAndEntries) {
    // The parse result is dereferenced unchecked, so the texts passed in must be valid JSON.
    auto read = [](std::string_view text) { return read_layout(*zeri::json::parse(text)); };
    Layout empty = read("{}");
    EXPECT_EQ(empty.host, "127.0.0.1");
    EXPECT_EQ(empty.port, 8080u);
    EXPECT_EQ(empty.width, 1280u);
    EXPECT_EQ(empty.height, 720u);
    EXPECT_EQ(empty.shifttime, 30u);
    EXPECT_EQ(empty.start_time, 0u);
    EXPECT_EQ(empty.end_time, 0u);
    EXPECT_TRUE(empty.streams.empty());

    // A value of the wrong type falls back to its own default and leaves the others alone. 1e3 is
    // a whole number but is parsed as a double, so end_time stays 0, while the largest unsigned
    // 64-bit value is kept.
    Layout typed = read(R"({"host":"10.0.0.2","port":9000,"width":-1,"height":720.5,"shifttime":"60",
                            "start_time":18446744073709551615,"end_time":1e3})");
    EXPECT_EQ(typed.host, "10.0.0.2");
    EXPECT_EQ(typed.port, 9000u);
    EXPECT_EQ(typed.width, 1280u);
    EXPECT_EQ(typed.height, 720u);
    EXPECT_EQ(typed.shifttime, 30u);
    EXPECT_EQ(typed.start_time, 18446744073709551615u);
    EXPECT_EQ(typed.end_time, 0u);
    EXPECT_EQ(read(R"({"port":"9000","host":5})").port, 8080u);

    // An entry needs title, app and stream, all of them strings. "Back" has no stream, 7 is no
    // object and one title is a number, so two of five remain, in their order. The extra key x
    // does no harm.
    Layout entries = read(R"({"streams":[{"title":"Gate","app":"live","stream":"front"},{"title":"Back","app":"live"},
                              7,{"title":1,"app":"a","stream":"b"},{"title":"T","app":"a","stream":"b","x":1}]})");
    ASSERT_EQ(entries.streams.size(), 2u);
    EXPECT_EQ(stream_list(entries.streams),
              R"(<li data-app="live" data-stream="front">Gate</li><li data-app="a" data-stream="b">T</li>)");
    // A root that is no object, or streams that are no array, reads as no entries and not as an
    // error.
    EXPECT_TRUE(read("[1,2]").streams.empty());
    EXPECT_TRUE(read(R"({"streams":{}})").streams.empty());
}

TEST(WsPlayer, StreamListEscapesEveryValue) {
    std::vector<StreamEntry> s = {{"<img src=x onerror=alert(1)>", "a\"b", "c'd&"}};
    EXPECT_EQ(stream_list(s),
              R"(<li data-app="a&quot;b" data-stream="c&apos;d&amp;">&lt;img src=x onerror=alert(1)&gt;</li>)");
}

}  // namespace player_test
