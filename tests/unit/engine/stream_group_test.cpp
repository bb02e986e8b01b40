// The engine stream group, both variants: blocks, per-type entry rewrites, key orders, refusals.
#include "engine/stream_group.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "core/json.h"

namespace {

using zeri::engine::build_engine_stream_group;
using zeri::engine::build_single_stream_group;
using zeri::engine::StreamGroupVariant;

// Results are compared as compact text, so the key order here matters as much as the values. The
// string stands both for the whole "hls" value and as a piece spliced into full group texts, so a
// changed default shows up in several tests at once.
constexpr const char* kHlsDefaults =
    R"({"enable":true,"fmp4_merge":false,"session_enable":true,"max_segment_duration":4000,)"
    R"("max_segment_count":3,"min_segment_count":1,"name_10s":false,"print_seg":false})";

// The text must hold a JSON object. Malformed text or another kind of value throws and fails the
// test instead of reaching the builder.
boost::json::object obj(std::string_view text) { return boost::json::parse(text).as_object(); }

// The start-up group as compact JSON, "none" when there is no group, "error" when refused.
std::string startup(std::string_view doc, std::vector<std::string> sources) {
    // Sources are parsed to plain values, not through obj(), so that a non-object such as "[1]"
    // can reach the builder and be refused there.
    std::vector<boost::json::value> entries;
    for (auto& s : sources) entries.push_back(boost::json::parse(s));
    auto g = build_engine_stream_group(obj(doc), std::move(entries), StreamGroupVariant::Startup);
    // The result has two levels: an empty outer one is a refusal, an empty inner one is success
    // without a group. The outer level has to be tested first, because the next line dereferences
    // it.
    if (!g) return "error";
    if (!*g) return "none";
    return zeri::json::compact(**g);
}

// This variant takes exactly one source, already as an object, and its result has a single level:
// a group or a refusal. There is no "none" here.
std::string single(std::string_view doc, std::string_view source) {
    auto g = build_single_stream_group(obj(doc), obj(source));
    if (!g) return "error";
    return zeri::json::compact(*g);
}

// One key of the group (or of its first entry, with "list.")
std::string part(const std::string& group, std::string_view key) {
    // The two marker words are not JSON, so they are handed back before the parse. That lets a
    // table row expect "error" in the same column as a real value.
    if (group == "error" || group == "none") return group;
    auto g = boost::json::parse(group).as_object();
    if (key.starts_with("list.")) {
        // Throws when the list is empty, so this form is only for groups with at least one entry.
        auto& e = g.at("list").as_array().at(0).as_object();
        // Cuts the five characters of "list.": "list.transcode" looks up transcode in the first
        // entry, while a bare "list." leaves nothing and yields the whole entry.
        auto rest = key.substr(5);
        if (rest.empty()) return zeri::json::compact(e);
        auto it = e.find(rest);
        // A missing key reads "absent" and a stored null reads "null", so the tests can tell the
        // two apart.
        return it == e.end() ? "absent" : zeri::json::compact(it->value());
    }
    auto it = g.find(key);
    return it == g.end() ? "absent" : zeri::json::compact(it->value());
}

// The whole group text is compared, which pins the order of the keys as well as their values. The
// shared blocks come first in both variants; the tails differ, as the start-up group of this
// source type has no local_bind.
TEST(EngineStreamGroup, EmptySectionsGiveTheDefaultsInBothVariants) {
    const char* doc = R"({"name":"live","source_type":"HLS_PULL","playback":{},"record":{},"snapshot":{}})";
    const std::string blocks = std::string(R"({"app":"live","gop":false,"hls":)") + kHlsDefaults +
                               R"(,"record":{"enable":false,"enable_fmp4":false,"path":"/usr/local/nvr/live",)"
                               R"("max_segment_duration":10000},"snapshot":{"enable":false,)"
                               R"("path":"/usr/local/snapshot/live","max_segment_duration":5000,"format":"snapshot.jpg"},)";
    // The document has no ingest section, so connection is written as null and static as true.
    EXPECT_EQ(startup(doc, {R"({"url":"http://h/a.m3u8","stream":"s1"})"}),
              blocks + R"("static":true,"connection":null,"list":[{"url":"http://h/a.m3u8","stream":"s1"}]})");
    // the single-stream group always carries local_bind, right after static; stream takes stream_name's place
    EXPECT_EQ(single(doc, R"({"stream_name":"s1","url":"http://h/a.m3u8"})"),
              blocks + R"("static":true,"local_bind":{"host":"","port":0},"connection":null,)"
                       R"("list":[{"stream":"s1","url":"http://h/a.m3u8"}]})");
}

TEST(EngineStreamGroup, HlsBlockReadsTypedValuesOnly) {
    struct Case {
        const char* playback;
        const char* hls;
    };
    // A value of the wrong type counts as missing: 6000.0, "6000", -1 and 1e3 (which parses as a
    // double) all leave the duration at 4000, and "enable":"false" leaves HLS on with its other
    // keys still read. session_enable turns false when http.cdn_origin is boolean true, even with
    // HLS disabled. name_10s needs three things: HLS enabled, cdn_origin true, and its own true.
    const Case cases[] = {
        // disabled HLS reads nothing else
        {R"({"hls":{"enable":false,"max_segment_count":10,"fmp4_merge":true,"print_seg":true}})",
         R"({"enable":false,"fmp4_merge":false,"session_enable":true,"max_segment_duration":4000,"max_segment_count":3,"min_segment_count":1,"name_10s":false,"print_seg":false})"},
        {R"({"http":{"cdn_origin":true},"hls":{"name_10s":true}})",
         R"({"enable":true,"fmp4_merge":false,"session_enable":false,"max_segment_duration":4000,"max_segment_count":3,"min_segment_count":1,"name_10s":true,"print_seg":false})"},
        {R"({"http":{"cdn_origin":false},"hls":{"name_10s":true}})", kHlsDefaults},
        {R"({"hls":{"name_10s":true}})", kHlsDefaults},
        {R"({"http":{"cdn_origin":"true"},"hls":{"name_10s":true}})", kHlsDefaults},
        {R"({"http":{"cdn_origin":true},"hls":{"enable":false,"name_10s":true}})",
         R"({"enable":false,"fmp4_merge":false,"session_enable":false,"max_segment_duration":4000,"max_segment_count":3,"min_segment_count":1,"name_10s":false,"print_seg":false})"},
        {R"({"hls":{"max_segment_duration":6000.0}})", kHlsDefaults},
        {R"({"hls":{"max_segment_duration":"6000"}})", kHlsDefaults},
        {R"({"hls":{"max_segment_duration":-1}})", kHlsDefaults},
        {R"({"hls":{"max_segment_duration":1e3}})", kHlsDefaults},
        {R"({"hls":{"enable":"false","max_segment_duration":6000,"max_segment_count":5,"min_segment_count":2,"fmp4_merge":true,"print_seg":true}})",
         R"({"enable":true,"fmp4_merge":true,"session_enable":true,"max_segment_duration":6000,"max_segment_count":5,"min_segment_count":2,"name_10s":false,"print_seg":true})"},
        {R"("not an object")", kHlsDefaults},
    };
    for (const auto& c : cases) {
        // The playback text is spliced in raw, so a row can also supply something other than an
        // object, as the last one does with a quoted string.
        const std::string doc = std::string(R"({"name":"a","source_type":"RTMP_PULL","playback":)") + c.playback + "}";
        // Both variants are held to the same expected text, so a change to this block in just one
        // of them fails here.
        EXPECT_EQ(part(startup(doc, {R"({"url":"rtmp://h/a","stream":"s"})"}), "hls"), c.hls) << c.playback;
        EXPECT_EQ(part(single(doc, R"({"url":"rtmp://h/a","stream_name":"s"})"), "hls"), c.hls) << c.playback;
    }
}

TEST(EngineStreamGroup, RecordAndSnapshotBlocks) {
    struct Case {
        const char* sections;
        const char* record;
        const char* snapshot;
    };
    // Trailing slashes are cut from the path, then "/" and the application name are added:
    // "/data/nvr///" becomes "/data/nvr/live", and both "/" and "" become "/live". Only a path
    // that is no string, like 7, or is missing falls back to the default directory. The snapshot
    // name is plain without a strategy, "snapshot.png" for format png, and carries the time
    // pattern with "Timestamp". A missing format means jpg.
    const Case cases[] = {
        {R"("record":{"path":"/data/nvr///","enable":true,"fmp4":true,"max_segment_duration":3000},"snapshot":{"path":"/"})",
         R"({"enable":true,"enable_fmp4":true,"path":"/data/nvr/live","max_segment_duration":3000})",
         R"({"enable":false,"path":"/live","max_segment_duration":5000,"format":"snapshot.jpg"})"},
        {R"("record":{"path":"/","max_segment_duration":"1"},"snapshot":{"path":"","strategy":"Timestamp","format":"png"})",
         R"({"enable":false,"enable_fmp4":false,"path":"/live","max_segment_duration":10000})",
         R"({"enable":false,"path":"/live","max_segment_duration":5000,"format":"snapshot_%Y%m%d_%H%M%S_%3f.png"})"},
        {R"("record":{"path":7,"enable":"yes"},"snapshot":{"format":"png","enable":true,"max_segment_duration":100})",
         R"({"enable":false,"enable_fmp4":false,"path":"/usr/local/nvr/live","max_segment_duration":10000})",
         R"({"enable":true,"path":"/usr/local/snapshot/live","max_segment_duration":100,"format":"snapshot.png"})"},
        // the strategy is compared exactly
        {R"("snapshot":{"strategy":"replace","path":"/snap/"})",
         R"({"enable":false,"enable_fmp4":false,"path":"/usr/local/nvr/live","max_segment_duration":10000})",
         R"({"enable":false,"path":"/snap/live","max_segment_duration":5000,"format":"snapshot_%Y%m%d_%H%M%S_%3f.jpg"})"},
    };
    for (const auto& c : cases) {
        // A row holds bare members without outer braces, so it can leave out a section. The last
        // one has no record and expects the record defaults.
        const std::string doc = std::string(R"({"name":"live","source_type":"HLS_PULL",)") + c.sections + "}";
        auto s = startup(doc, {R"({"url":"u","stream":"s"})"});
        auto g = single(doc, R"({"url":"u","stream_name":"s"})");
        EXPECT_EQ(part(s, "record"), c.record) << c.sections;
        EXPECT_EQ(part(s, "snapshot"), c.snapshot) << c.sections;
        EXPECT_EQ(part(g, "record"), c.record) << c.sections;
        EXPECT_EQ(part(g, "snapshot"), c.snapshot) << c.sections;
    }
}

// The application's transcode is written only as a whole: enable must be boolean true, and both
// codecs must be present and accepted. One bad or missing codec drops the block instead of writing
// half of it. Codec names are case-sensitive, so "AAC" does not qualify.
TEST(EngineStreamGroup, TranscodeOnlyWithCodecsTheEngineMakes) {
    struct Case {
        const char* transcode;
        const char* entry_value;  // "absent" when no transcode is written
    };
    // The written value is flattened to the codec names with video first, whatever the order in
    // the document.
    const Case cases[] = {
        {R"({"enable":true,"audio":{"codec":"aac"},"video":{"codec":"h264"}})", R"({"video":"h264","audio":"aac"})"},
        {R"({"enable":true,"audio":{"codec":"pass"},"video":{"codec":"pass"}})", R"({"video":"pass","audio":"pass"})"},
        {R"({"enable":true,"audio":{"codec":"AAC"},"video":{"codec":"h264"}})", "absent"},
        {R"({"enable":true,"audio":{"codec":"aac"},"video":{"codec":"h265"}})", "absent"},
        {R"({"enable":true,"audio":{"codec":"opus"},"video":{"codec":"h264"}})", "absent"},
        {R"({"audio":{"codec":"aac"},"video":{"codec":"h264"}})", "absent"},
        {R"({"enable":"true","audio":{"codec":"aac"},"video":{"codec":"h264"}})", "absent"},
        {R"({"enable":true,"video":{"codec":"h264"}})", "absent"},
    };
    for (const auto& c : cases) {
        const std::string doc = std::string(R"({"name":"a","source_type":"RTMP_PULL","transcode":)") + c.transcode + "}";
        // Two sources, so that the loop below shows the block being written to, or left out of,
        // each entry and not just the first.
        auto s = startup(doc, {R"({"url":"u1","stream":"s1"})", R"({"url":"u2","stream":"s2"})"});
        // Stops the test here on a refusal, since parsing the word "error" below would throw.
        ASSERT_NE(s, "error");
        const auto parsed = boost::json::parse(s);
        for (const auto& e : parsed.at("list").as_array()) {
            auto it = e.as_object().find("transcode");
            EXPECT_EQ(it == e.as_object().end() ? "absent" : zeri::json::compact(it->value()), c.entry_value) << c.transcode;
        }
        EXPECT_EQ(part(single(doc, R"({"url":"u","stream_name":"s"})"), "list.transcode"), c.entry_value) << c.transcode;
    }
    // a record's own transcode stays when the application's does not qualify
    EXPECT_EQ(part(single(R"({"name":"a","source_type":"RTMP_PULL"})", R"({"url":"u","transcode":{"video":"x"}})"),
                   "list.transcode"),
              R"({"video":"x"})");
}

TEST(EngineStreamGroup, SrtListenerUrls) {
    struct Case {
        const char* entry;            // without stream keys
        const char* startup_entry;    // the start-up list entry
        const char* single_entry;     // the single-stream list entry
    };
    // mode=listener is added unless the URL already has a mode, then latency and rcvbuf follow in
    // that order, and each option moved into the URL leaves the entry. With latency 120 and fc
    // 256, ":900" becomes ":900?mode=listener&latency=120" in both variants, but only the
    // single-stream one also appends "&fc=256"; start-up keeps fc as a key. The first addition is
    // joined with "?" when the URL has no query, else with "&". Only non-negative integers
    // qualify.
    const Case cases[] = {
        {R"({"url":"srt://0.0.0.0:9000","latency":120,"rcvbuf":1000000})",
         R"({"url":"srt://0.0.0.0:9000?mode=listener&latency=120&rcvbuf=1000000"})",
         R"({"url":"srt://0.0.0.0:9000?mode=listener&latency=120&rcvbuf=1000000"})"},
        {R"({"url":"srt://0.0.0.0:900","latency":120,"fc":256})",
         R"({"url":"srt://0.0.0.0:900?mode=listener&latency=120","fc":256})",
         R"({"url":"srt://0.0.0.0:900?mode=listener&latency=120&fc=256"})"},
        {R"({"url":"srt://h:900?mode=caller"})", R"({"url":"srt://h:900?mode=caller"})",
         R"({"url":"srt://h:900?mode=caller"})"},
        {R"({"url":"srt://h:900?streamid=a"})", R"({"url":"srt://h:900?streamid=a&mode=listener"})",
         R"({"url":"srt://h:900?streamid=a&mode=listener"})"},
        // a mistyped option stays in the entry and out of the URL
        {R"({"url":"srt://h:900","latency":"120","rcvbuf":-1,"fc":1.5})",
         R"({"url":"srt://h:900?mode=listener","latency":"120","rcvbuf":-1,"fc":1.5})",
         R"({"url":"srt://h:900?mode=listener","latency":"120","rcvbuf":-1,"fc":1.5})"},
        // an option already in the URL is not doubled, but the key still goes
        {R"({"url":"srt://h:900?latency=50","latency":120,"other":1})",
         R"({"url":"srt://h:900?latency=50&mode=listener","other":1})",
         R"({"url":"srt://h:900?latency=50&mode=listener","other":1})"},
        // the URL's own separator is not doubled
        {R"({"url":"srt://h:900?","rcvbuf":5})", R"({"url":"srt://h:900?mode=listener&rcvbuf=5"})",
         R"({"url":"srt://h:900?mode=listener&rcvbuf=5"})"},
    };
    for (const auto& c : cases) {
        auto s = startup(R"({"name":"a","source_type":"SRT_LISTENER"})", {c.entry});
        auto e = boost::json::parse(part(s, "list.")).as_object();
        EXPECT_EQ(zeri::json::compact(e), c.startup_entry) << c.entry;
        // The source type is in lower case here and in upper case for the start-up call; both must
        // select the listener rewrite.
        auto g = single(R"({"name":"a","source_type":"srt_listener"})", c.entry);
        EXPECT_EQ(part(g, "list."), c.single_entry) << c.entry;
    }
}

TEST(EngineStreamGroup, StartupMpegtsEntriesAndGroupOrder) {
    const char* doc =
        R"({"name":"ts","source_type":"MPEGTS_OVER_UDP","ingest":{"static":true,"gop":true,)"
        R"("connection":{"multicast_interface":"eth1","recv_buf_size":1048576,"timeout":5}}})";
    // Four sources for the interface rules. "a" has an empty interface and takes the application's
    // eth1. "b" is not multicast, so its eth9 is dropped and no local_bind is written. "c" has no
    // interface, and its packet_dump stays because "yes" is no boolean. "d" keeps its own eth2,
    // and the "@" before the address does not hide that it is multicast.
    auto g = startup(doc, {R"({"url":"udp://239.1.1.1:5000","multicast_interface":"","packet_dump":false,"stream":"a"})",
                           R"({"url":"udp://23.1.1.1:5000","multicast_interface":"eth9","stream":"b"})",
                           R"({"url":"udp://192.168.1.10:5000","packet_dump":"yes","stream":"c"})",
                           R"({"url":"udp://@238.0.0.9:5000","multicast_interface":"eth2","stream":"d"})"});
    // The odd key orders come from boost::json::object::erase, which moves the last member into
    // the gap. Removing multicast_interface from the connection puts timeout ahead of
    // recv_buf_size; in entry "a", local_bind is appended first and then lands where
    // multicast_interface was. A change in the order of edits therefore breaks this text. The
    // receive buffer stays in the connection and is also copied to each entry, and here the
    // group's local_bind follows connection.
    EXPECT_EQ(g, std::string(R"({"app":"ts","gop":true,"hls":)") + kHlsDefaults +
                     R"(,"record":{"enable":false,"enable_fmp4":false,"path":"/usr/local/nvr/ts","max_segment_duration":10000},)"
                     R"("snapshot":{"enable":false,"path":"/usr/local/snapshot/ts","max_segment_duration":5000,"format":"snapshot.jpg"},)"
                     R"("static":true,"connection":{"timeout":5,"recv_buf_size":1048576},"local_bind":{"host":"eth1","port":0},)"
                     R"("list":[{"url":"udp://239.1.1.1:5000","local_bind":{"host":"eth1","port":0},"stream":"a","recv_buf_size":1048576},)"
                     R"({"url":"udp://23.1.1.1:5000","stream":"b","recv_buf_size":1048576},)"
                     R"({"url":"udp://192.168.1.10:5000","packet_dump":"yes","stream":"c","recv_buf_size":1048576},)"
                     R"({"url":"udp://@238.0.0.9:5000","local_bind":{"host":"eth2","port":0},"stream":"d","recv_buf_size":1048576}]})");

    // no interface: no group local_bind, connection as stored, default receive buffer
    auto plain = startup(R"({"name":"ts","source_type":"MPEGTS_OVER_UDP","ingest":{"connection":{"recv_buf_size":"1"}}})",
                         {R"({"url":"udp://239.1.1.1:5000","stream":"a"})"});
    EXPECT_EQ(part(plain, "local_bind"), "absent");
    EXPECT_EQ(part(plain, "connection"), R"({"recv_buf_size":"1"})");
    // The stored size "1" is a string, so it is passed over and the entry gets 524288, while the
    // connection above keeps the string as it was.
    EXPECT_EQ(part(plain, "list."), R"({"url":"udp://239.1.1.1:5000","stream":"a","recv_buf_size":524288})");
}

TEST(EngineStreamGroup, SingleMpegtsEntry) {
    struct Case {
        const char* iface;  // the application's multicast interface (JSON)
        const char* entry;
        const char* out;    // the list entry, or "error"
    };
    // The entry's own non-empty interface wins over the application's, an empty one falls back to
    // it, and an address outside the multicast range gets no local_bind at all. packet_dump true
    // turns into a tlv object, false is just removed. An existing local_bind has its host replaced
    // and a port of 0 added, so it must be an object: "eth0" is refused. A missing or non-string
    // url is refused too.
    const Case cases[] = {
        {R"("")", R"({"url":"udp://239.1.1.1:500","multicast_interface":"192.168.1.10"})",
         R"({"url":"udp://239.1.1.1:500","local_bind":{"host":"192.168.1.10","port":0},"recv_buf_size":524288})"},
        {R"("eth1")", R"({"url":"udp://240.0.0.1:500","multicast_interface":"192.168.1.10"})",
         R"({"url":"udp://240.0.0.1:500","recv_buf_size":524288})"},
        // the address is parsed: 23.x is no multicast address
        {R"("eth1")", R"({"url":"udp://23.1.1.1:500","multicast_interface":"x"})",
         R"({"url":"udp://23.1.1.1:500","recv_buf_size":524288})"},
        {R"("eth1")", R"({"url":"udp://239.1.1.1:500","multicast_interface":""})",
         R"({"url":"udp://239.1.1.1:500","local_bind":{"host":"eth1","port":0},"recv_buf_size":524288})"},
        // no text of its own: the application's interface, nothing removed
        {R"("eth1")", R"({"url":"udp://@239.1.1.1:500","multicast_interface":null,"packet_dump":true})",
         R"({"url":"udp://@239.1.1.1:500","multicast_interface":null,"tlv":{"is_dump_tlv":true},"local_bind":{"host":"eth1","port":0},"recv_buf_size":524288})"},
        // an existing local_bind keeps its other keys
        {R"("eth1")", R"({"url":"udp://239.1.1.1:500","local_bind":{"host":"old","ttl":4},"packet_dump":false})",
         R"({"url":"udp://239.1.1.1:500","local_bind":{"host":"eth1","ttl":4,"port":0},"recv_buf_size":524288})"},
        {R"("eth1")", R"({"url":"udp://239.1.1.1:500","local_bind":"eth0"})", "error"},
        {R"("eth1")", R"({"url":5})", "error"},
        {R"("eth1")", R"({"port":5})", "error"},
    };
    for (const auto& c : cases) {
        // iface is already JSON with its own quotes, so it goes in unquoted. The mixed-case source
        // type must still be recognised.
        const std::string doc = std::string(R"({"name":"ts","source_type":"Mpegts_Over_Udp","ingest":{"connection":{"multicast_interface":)") +
                                c.iface + "}}}";
        EXPECT_EQ(part(single(doc, c.entry), "list."), c.out) << c.entry;
    }
    // the group's local_bind is the application's interface, "" when it has none
    EXPECT_EQ(part(single(R"({"name":"ts","source_type":"MPEGTS_OVER_UDP","ingest":{"connection":{"multicast_interface":"eth1","k":1}}})",
                          R"({"url":"udp://1.2.3.4:5"})"),
                   "local_bind"),
              R"({"host":"eth1","port":0})");
    EXPECT_EQ(part(single(R"({"name":"ts","source_type":"MPEGTS_OVER_UDP"})", R"({"url":"udp://1.2.3.4:5"})"), "local_bind"),
              R"({"host":"","port":0})");
}

TEST(EngineStreamGroup, RtspGroupsInBothVariants) {
    // The application asks for udp while the source below says tcp; the application's transport
    // must win, in the entry and at group level. The interface eth0 is there to show that RTSP
    // does not use it for local_bind.
    const char* doc =
        R"({"name":"cam","source_type":"Rtsp_Pull","ingest":{"static":false,"transport":"udp",)"
        R"("connection":{"multicast_interface":"eth0","retry":3}},)"
        R"("transcode":{"enable":true,"audio":{"codec":"pass"},"video":{"codec":"h264"}}})";
    const std::string blocks = std::string(R"({"app":"cam","gop":false,"hls":)") + kHlsDefaults +
                               R"(,"record":{"enable":false,"enable_fmp4":false,"path":"/usr/local/nvr/cam","max_segment_duration":10000},)"
                               R"("snapshot":{"enable":false,"path":"/usr/local/snapshot/cam","max_segment_duration":5000,"format":"snapshot.jpg"},)";
    // static is false, so the connection gains max_retries 0. Its multicast_interface is taken
    // out, yet the group's local_bind host stays empty. In the entry, tlv fills the slot of
    // packet_dump and transport is overwritten in place, so note keeps its position.
    EXPECT_EQ(single(doc, R"({"stream_name":"s1","url":"rtsp://h/x","packet_dump":true,"transport":"tcp","note":"n"})"),
              blocks + R"("static":false,"local_bind":{"host":"","port":0},"connection":{"retry":3,"max_retries":0},)"
                       R"("transport":"udp","list":[{"stream":"s1","url":"rtsp://h/x","tlv":{"is_dump_tlv":true},)"
                       R"("transport":"udp","note":"n","transcode":{"video":"h264","audio":"pass"}}]})");
    // start-up: transcode first, packet_dump only dropped, connection as stored, static always true
    EXPECT_EQ(startup(doc, {R"({"url":"rtsp://h/x","packet_dump":true,"stream":"s1"})"}),
              blocks + R"("static":true,"connection":{"multicast_interface":"eth0","retry":3},"transport":"udp",)"
                       R"("list":[{"url":"rtsp://h/x","transport":"udp","stream":"s1","transcode":{"video":"h264","audio":"pass"}}]})");
    // no transport: tcp at group level and on every entry
    auto tcp = startup(R"({"name":"cam","source_type":"RTSP_PULL"})",
                       {R"({"url":"a","stream":"1"})", R"({"url":"b","transport":"udp","packet_dump":false,"stream":"2"})"});
    EXPECT_EQ(part(tcp, "transport"), R"("tcp")");
    // The second source's own "udp" is replaced by the default and not kept, because transport is
    // the application's choice. Its packet_dump is gone as well.
    EXPECT_EQ(zeri::json::compact(boost::json::parse(tcp).at("list")),
              R"([{"url":"a","stream":"1","transport":"tcp"},{"url":"b","transport":"tcp","stream":"2"}])");
    // packet_dump false is removed without leaving a tlv object, unlike the true case above.
    EXPECT_EQ(part(single(R"({"name":"cam","source_type":"RTSP_PULL"})", R"({"url":"a","packet_dump":false})"), "list."),
              R"({"url":"a","transport":"tcp"})");
}

TEST(EngineStreamGroup, SingleStreamOnlyDetails) {
    struct Case {
        const char* doc;
        const char* key;
        const char* value;
    };
    // bind_local_ip reaches local_bind for RTMP_PULL but not for HLS_PULL. A boolean false for
    // static forces max_retries to 0, replacing a stored 9 and creating the connection when it is
    // missing or null. "no" is not a boolean, so static stays true and even the text "keep" passes
    // through as the connection. An empty multicast_interface is removed, a null one stays. The
    // name is copied as it is: 7 stays a number, and a missing one gives null.
    const Case cases[] = {
        {R"({"name":"a","source_type":"RTMP_PULL","ingest":{"bind_local_ip":"10.0.0.5"}})", "local_bind",
         R"({"host":"10.0.0.5","port":0})"},
        {R"({"name":"a","source_type":"HLS_PULL","ingest":{"bind_local_ip":"10.0.0.5"}})", "local_bind",
         R"({"host":"","port":0})"},
        {R"({"name":"a","source_type":"RTMP_PULL","ingest":{"static":false}})", "connection", R"({"max_retries":0})"},
        {R"({"name":"a","source_type":"RTMP_PULL","ingest":{"static":false,"connection":null}})", "connection",
         R"({"max_retries":0})"},
        {R"({"name":"a","source_type":"RTMP_PULL","ingest":{"static":false,"connection":{"max_retries":9,"x":1}}})",
         "connection", R"({"max_retries":0,"x":1})"},
        {R"({"name":"a","source_type":"RTMP_PULL","ingest":{"static":true}})", "connection", "null"},
        {R"({"name":"a","source_type":"RTMP_PULL","ingest":{"static":"no","connection":"keep"}})", "connection",
         R"("keep")"},
        {R"({"name":"a","source_type":"RTMP_PULL","ingest":{"static":"no"}})", "static", "true"},
        {R"({"name":"a","source_type":"HLS_PULL","ingest":{"connection":{"multicast_interface":null,"k":1}}})",
         "connection", R"({"multicast_interface":null,"k":1})"},
        {R"({"name":"a","source_type":"HLS_PULL","ingest":{"connection":{"multicast_interface":"","k":1}}})",
         "connection", R"({"k":1})"},
        {R"({"source_type":"HLS_PULL"})", "app", "null"},
        {R"({"name":7,"source_type":"HLS_PULL"})", "app", "7"},
        // the source record's own type changes nothing
        {R"({"name":"a","source_type":"HLS_PULL"})", "list.", R"({"url":"srt://h:1","source_type":"SRT_LISTENER"})"},
    };
    // The same source serves every row. Its type and srt URL would bring in mode=listener if the
    // type were read from the source instead of the application.
    for (const auto& c : cases)
        EXPECT_EQ(part(single(c.doc, R"({"url":"srt://h:1","source_type":"SRT_LISTENER"})"), c.key), c.value) << c.doc;
}

TEST(EngineStreamGroup, InputsThatCannotMakeAGroupAreRefused) {
    const char* sources[] = {
        R"({"url":"u","stream":"s"})",
    };
    struct Case {
        const char* doc;
        const char* entry;
    };
    // The reasons in turn: a source type that is no string or is missing, a url that is not text
    // or is missing where the rewrite needs one, and a static of false with a connection that is
    // text or an array and so cannot take max_retries.
    const Case cases[] = {
        {R"({"name":"a","source_type":5})", R"({"url":"u"})"},
        {R"({"name":"a"})", R"({"url":"u"})"},
        {R"({"name":"a","source_type":"SRT_LISTENER"})", R"({"url":["srt://h:1"]})"},
        {R"({"name":"a","source_type":"MPEGTS_OVER_UDP"})", R"({"stream":"s"})"},
        {R"({"name":"a","source_type":"RTMP_PULL","ingest":{"static":false,"connection":"text"}})", R"({"url":"u"})"},
        {R"({"name":"a","source_type":"RTMP_PULL","ingest":{"static":false,"connection":[1]}})", R"({"url":"u"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(single(c.doc, c.entry), "error") << c.doc << " " << c.entry;
        // the start-up variant refuses the same inputs when it has to edit them
        if (std::string_view(c.doc).find("static") == std::string_view::npos) {
            // Rows whose document mentions static are skipped: the start-up group writes static as
            // true and passes the connection on as stored, so it has no need to edit it.
            EXPECT_EQ(startup(c.doc, {c.entry}), "error") << c.doc << " " << c.entry;
        }
    }
    // A missing name is refused at start-up, while the single-stream variant writes it as a null
    // app.
    EXPECT_EQ(startup(R"({"source_type":"HLS_PULL"})", {sources[0]}), "error");
    // One source that is not an object refuses the whole group, although the first source is
    // valid; it is not skipped.
    EXPECT_EQ(startup(R"({"name":"a","source_type":"HLS_PULL"})", {sources[0], "[1]"}), "error");
    // The general builder also accepts the single-stream variant, but then two sources are a
    // refusal, even though each is fine alone.
    auto two = build_engine_stream_group(obj(R"({"name":"a","source_type":"HLS_PULL"})"),
                                         {boost::json::parse(sources[0]), boost::json::parse(sources[0])},
                                         StreamGroupVariant::SingleStream);
    EXPECT_FALSE(two.has_value());
}

TEST(EngineStreamGroup, StartupWithoutSourcesHasNoGroup) {
    // An empty list is success without a group, which callers must keep apart from a refusal:
    // "none", not "error".
    EXPECT_EQ(startup(R"({"name":"a","source_type":"RTSP_PULL","ingest":{"static":true}})", {}), "none");
}

TEST(EngineStreamGroup, MulticastTestParsesTheAddress) {
    struct Case {
        const char* url;
        bool multicast;
    };
    const Case cases[] = {
        {"udp://239.1.1.1:5000", true},     {"udp://224.0.0.1:1", true},        {"udp://@239.255.255.255:1", true},
        {"udp://udp://230.0.0.1:5", true},  {"239.1.1.1", true},                {"udp://23.1.1.1:5000", false},
        {"udp://240.0.0.1:5", false},       {"udp://223.255.255.255:5", false}, {"udp://239.1.1:5", false},
        {"udp://239.1.1.1.1:5", false},     {"udp://2390.1.1.1:5", false},      {"udp://239.1.1.256:5", false},
        {"udp://multicast.host:5", false},  {"udp://@@239.1.1.1:5", false},     {"udp://239..1.1:5", false},
        {"", false},                        {"udp://0239.1.1.1:5", false},
    };
    for (const auto& c : cases) EXPECT_EQ(zeri::engine::is_multicast_udp_url(c.url), c.multicast) << c.url;
}

TEST(EngineForwardGroup, AppFirstThenConnectionAndList) {
    // The connection is taken from the document's forward section and passed on unchanged.
    auto doc = obj(R"({"forward":{"connection":{"connect_timeout":2000}}})");
    std::vector<boost::json::object> entries{obj(R"({"name":"f","stream":"s","url":"rtmp://h/a"})")};
    EXPECT_EQ(zeri::json::compact(zeri::engine::build_engine_forward_group(doc, entries, "live")),
              R"({"app":"live","connection":{"connect_timeout":2000},"list":[{"name":"f","stream":"s","url":"rtmp://h/a"}]})");
    // Without a name the app key is left out, not written as null. A missing connection does
    // become null, and no entries give an empty list: unlike the start-up stream group, there is
    // still a group.
    EXPECT_EQ(zeri::json::compact(zeri::engine::build_engine_forward_group(obj("{}"), {}, std::nullopt)),
              R"({"connection":null,"list":[]})");
}

}  // namespace
