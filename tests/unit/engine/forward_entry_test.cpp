// One stored forward document through both forms of the engine entry builder: where the
// configuration server's entries and the REST server's differ, and where they do not.
#include <gtest/gtest.h>

#include "core/json.h"
#include "engine/forward_entry.h"

// Named, not anonymous: the test files are compiled in batches.
namespace engine_forward_entry_test {

using zeri::engine::EntryForm;

// The entry as compact text, or "refused" when the form cannot make one (the document unchanged).
std::string entry(std::string_view doc_text, EntryForm form) {
    // to_entry() changes the object in place, so each call parses the text anew and the two forms
    // never see each other's edits.
    auto doc = zeri::json::parse(doc_text)->as_object();
    // Taken before the call to show that a refusal leaves no half-made entry. The comparison is on
    // text, so even a changed member order would count.
    const auto before = zeri::json::compact(doc);
    if (!zeri::engine::to_entry(doc, "f", form, "zeri::test")) {
        EXPECT_EQ(zeri::json::compact(doc), before);
        return "refused";
    }
    return zeri::json::compact(doc);
}

TEST(EngineForwardEntry, BothFormsSideBySide) {
    struct Case {
        const char* what;
        const char* doc;
        const char* feed;
        const char* rest;
    };
    // The expected texts fix the member order as well as the values: {"stream_name":"s","x":1}
    // must give the Rest form with the name ahead of x. Feed turns stream_name into stream, drops
    // a known protocol word and refuses a document without either of the two. Rest keeps the
    // protocol and does without a stream name. A bind_local_ip becomes a local_bind with port 0:
    // Feed replaces an existing one whole, Rest keeps its other members and so refuses one that is
    // no object. For srt, latency comes before fc in the url although the document has them the
    // other way round.
    const Case cases[] = {
        {"udp: stream, protocol", R"({"app_name":"live","stream_name":"s","protocol":"udp","host":"h","port":5})",
         R"({"stream":"s","name":"f","send_buf_size":524288,"url":"udp://h:5"})",
         R"({"name":"f","url":"udp://h:5","protocol":"udp","send_buf_size":524288})"},
        {"udp: a local_bind of the document is replaced or filled",
         R"({"protocol":"UDP","stream_name":"s","host":"h","port":5,"bind_local_ip":"1.2.3.4","local_bind":{"x":1}})",
         R"({"send_buf_size":524288,"stream":"s","url":"udp://h:5","name":"f","local_bind":{"host":"1.2.3.4","port":0}})",
         R"({"protocol":"UDP","name":"f","url":"udp://h:5","local_bind":{"x":1,"host":"1.2.3.4","port":0},)"
         R"("send_buf_size":524288})"},
        {"udp: a local_bind that is no object",
         R"({"protocol":"udp","stream_name":"s","host":"h","port":5,"bind_local_ip":"1.2.3.4","local_bind":7})",
         R"({"send_buf_size":524288,"stream":"s","url":"udp://h:5","name":"f","local_bind":{"host":"1.2.3.4","port":0}})",
         "refused"},
        {"rtmp over tls", R"({"stream_name":"s","protocol":"rtmp","url":"rtmp://h/a","ssl":true})",
         R"({"stream":"s","name":"f","url":"rtmps://h/a"})",
         R"({"name":"f","protocol":"rtmp","url":"rtmps://h/a","ssl":true})"},
        {"rtmp: ssl false stays in both", R"({"stream_name":"s","protocol":"rtmp","url":"rtmp://h/a","ssl":false})",
         R"({"stream":"s","name":"f","url":"rtmp://h/a","ssl":false})",
         R"({"name":"f","protocol":"rtmp","url":"rtmp://h/a","ssl":false})"},
        {"rtmp over tls without a url", R"({"stream_name":"s","protocol":"rtmp","ssl":true})",
         R"({"stream":"s","name":"f"})", "refused"},
        {"rtmp: a url that is no text", R"({"stream_name":"s","protocol":"rtmp","url":1})", "refused",
         R"({"name":"f","protocol":"rtmp","url":1})"},
        {"srt: options into the url in the table's order",
         R"({"stream_name":"s","protocol":"srtCaller","host":"h","port":9,"fc":3,"latency":1})",
         R"({"stream":"s","url":"srt://h:9?mode=caller&latency=1&fc=3","name":"f"})",
         R"({"name":"f","protocol":"srtCaller","url":"srt://h:9?mode=caller&latency=1&fc=3"})"},
        {"no stream name", R"({"protocol":"udp","host":"h","port":5})", "refused",
         R"({"protocol":"udp","url":"udp://h:5","name":"f","send_buf_size":524288})"},
        {"no protocol", R"({"stream_name":"s","x":1})", "refused", R"({"name":"f","x":1})"},
        {"a protocol of no row", R"({"stream_name":"s","protocol":"hls","x":1})", R"({"stream":"s","name":"f","x":1})",
         R"({"name":"f","protocol":"hls","x":1})"},
        {"udp without a port", R"({"stream_name":"s","protocol":"udp","host":"h"})", "refused", "refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both forms get the same document, so a difference between `feed` and `rest` comes from
        // the form alone.
        EXPECT_EQ(entry(c.doc, EntryForm::Feed), c.feed);
        EXPECT_EQ(entry(c.doc, EntryForm::Rest), c.rest);
    }
}

TEST(EngineForwardEntry, OneProtocolTableForWordsAndEnum) {
    using zeri::engine::Protocol;
    // Words match without regard to case, but only as a whole: "srt" is no prefix match for the
    // two srt words and gives Other, as the empty word does.
    const std::pair<const char*, Protocol> cases[] = {
        {"udp", Protocol::Udp},         {"RTMP", Protocol::Rtmp},  {"SrtCaller", Protocol::SrtCaller},
        {"srtlistener", Protocol::SrtListener}, {"srt", Protocol::Other}, {"", Protocol::Other},
    };
    for (const auto& [word, protocol] : cases) {
        EXPECT_EQ(zeri::engine::protocol_of(word), protocol) << word;
        // A word outside the table has no row, so the null pointer is read as Other. That ties
        // both lookups to the same answer for each word.
        const auto* row = zeri::engine::protocol_row(word);
        EXPECT_EQ(row ? row->kind : Protocol::Other, protocol) << word;
    }
}

}  // namespace engine_forward_entry_test
