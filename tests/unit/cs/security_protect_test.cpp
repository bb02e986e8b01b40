// Stream security checks, the publish settings and the playback answer, as pure functions.
#include <gtest/gtest.h>


#include <boost/json.hpp>
#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "cs/server/input_push_settings.h"
#include "cs/server/output_playback.h"
#include "cs/server/security_protect.h"
#include "support/md5.h"
#include "util/text.h"

// Named, not anonymous: the test files are compiled in batches.
namespace security_protect_test {

namespace sp = zeri::cs::server;
using boost::json::object;
using boost::json::value;

// Tests the admission checks, the settings sent for a publisher and the answer for a player as
// functions of a parsed application document. Tokens and address lists are checked first, then the
// settings with their defaults, then the sources offered to playback. Results are compared as
// compact JSON, so the order of keys is part of what is pinned. Replies made once for a document
// and asked for many streams are held against the directly computed answer, which serves as the
// reference.
std::string compact(const value& v) { return zeri::json::compact(v); }
value parse(std::string_view text) { return boost::json::parse(text); }

// ---- stream token --------------------------------------------------------------------------

TEST(SecurityProtectExpiry, ReadsSignedHexadecimal) {
    // Accepted is one optional sign followed by hexadecimal digits up to the end of the text,
    // within the signed 64-bit range. 8000000000000000 is one above the largest value and is
    // refused, while the same digits with a minus are exactly the smallest. Blanks, a 0x prefix
    // and a second sign are not skipped.
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"7fffffff", 0x7fffffff},
        {"7FFFFFFF", 0x7fffffff},
        {"+10", 16},
        {"-1", -1},
        {"7fffffffffffffff", INT64_MAX},
        {"-8000000000000000", INT64_MIN},
        {"8000000000000000", std::nullopt},
        {"0x10", std::nullopt},
        {"10g", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-1", std::nullopt},
        {"++1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
    };
    // The input text is added to the message because the table has no case names.
    for (const auto& [text, expected] : cases) EXPECT_EQ(sp::parse_expiry(text), expected) << text;
}

struct TokenCase {
    const char* name;
    // An empty text is still sent as an empty member, which is a different case from leaving it
    // out.
    std::string expiry;        // sent as dararExpiredTime ("-" for: leave it out)
    // Kept apart from the expiry that is sent, so that a case can hash another spelling or another
    // time.
    std::string digest_over;   // expiry text hashed by the client
    bool upper_token = false;  // send the digest in upper case
    bool ok;
};

TEST(SecurityProtectToken, AcceptsOnlyAMatchingUnexpiredToken) {
    // The clock is given in the same hexadecimal form as the expiries, so they compare by eye:
    // 65000010 lies 16 seconds ahead and 64ffffff one second back.
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(0x65000000));
    const std::string key = "s3cret", app = "live", stream = "cam1";
    // The expiry is put in lower case before hashing, so 6500001A passes with a digest over
    // 6500001a and fails with one over its own spelling. The token itself is compared with case.
    // An expiry equal to the present second still passes. In the rows for minus one, 0x,
    // non-hexadecimal text and overflow the digest matches, so the refusal must come from the
    // expiry.
    const TokenCase cases[] = {
        {"valid", "65000010", "65000010", false, true},
        {"upper-case expiry hashed lower", "6500001A", "6500001a", false, true},
        {"upper-case expiry hashed as sent", "6500001A", "6500001A", false, false},
        {"expiry now", "65000000", "65000000", false, true},
        {"one second ago", "64ffffff", "64ffffff", false, false},
        {"far future", "7fffffffffffffff", "7fffffffffffffff", false, true},
        {"minus one", "-1", "-1", false, false},
        {"plus sign", "+65000010", "+65000010", false, true},
        {"0x prefix", "0x65000010", "0x65000010", false, false},
        {"not hex", "65zz", "65zz", false, false},
        {"beyond 64 bits", "ffffffffffffffffff", "ffffffffffffffffff", false, false},
        {"upper-case token", "65000010", "65000010", true, false},
        {"digest over another expiry", "65000010", "65000011", false, false},
        {"no expiry", "-", "", false, false},
        {"empty expiry", "", "", false, false},
    };
    for (const auto& c : cases) {
        // The token is the lower-case MD5 text over key, application, stream and expiry, joined in
        // this order without separators.
        std::string token = zeri::test::md5_hex(key + app + stream + c.digest_over);
        if (c.upper_token)
            for (auto& ch : token) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        object args{{"dararSecurityToken", token}};
        // The dash stands for no member at all and is not a value that gets sent.
        if (c.expiry != "-") args["dararExpiredTime"] = c.expiry;
        EXPECT_EQ(sp::check_token(app, stream, key, args, "1.2.3.4", now), c.ok) << c.name;
    }
}

TEST(SecurityProtectToken, RefusesMissingOrMistypedMembers) {
    // The expiry 7f is 127 seconds and the clock stands at 100, so none of these refusals can be
    // blamed on time.
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(100));
    // The parts are the key "k", the application "app", the stream "st" and the expiry "7f".
    const std::string good = zeri::test::md5_hex("kappst7f");
    // Both members have to be text: the number 127 equals 7f and comes with the right token, yet
    // it is refused. The last three values are no objects at all, and have to give a plain refusal
    // instead of an exception.
    const value cases[] = {
        object{},
        object{{"dararExpiredTime", "7f"}},
        object{{"dararSecurityToken", ""}, {"dararExpiredTime", "7f"}},
        object{{"dararSecurityToken", 5}, {"dararExpiredTime", "7f"}},
        object{{"dararSecurityToken", good}, {"dararExpiredTime", 127}},
        parse(R"(["dararSecurityToken"])"),
        value("dararSecurityToken"),
        value(nullptr),
    };
    for (const auto& args : cases) EXPECT_FALSE(sp::check_token("app", "st", "k", args, "", now)) << compact(args);
    // the same key, names and expiry in a proper object pass
    EXPECT_TRUE(sp::check_token("app", "st", "k", object{{"dararSecurityToken", good}, {"dararExpiredTime", "7f"}},
                                "", now));
    // the token binds the application, the stream and the key
    const object args{{"dararSecurityToken", good}, {"dararExpiredTime", "7f"}};
    EXPECT_FALSE(sp::check_token("apx", "st", "k", args, "", now));
    EXPECT_FALSE(sp::check_token("app", "stx", "k", args, "", now));
    EXPECT_FALSE(sp::check_token("app", "st", "K", args, "", now));
}

// ---- callback body -------------------------------------------------------------------------

TEST(SecurityProtectCallback, BodyKeepsQueryOrderAndAppendsNames) {
    // A name that the query already carries is overwritten where it stands, so "appName":"x" stays
    // first but reads "live", and a clientIp sent by the client gives way to the real address.
    // Missing names are appended in the order appName, streamName, clientIp. The value with quotes
    // and an ampersand stays a single JSON string.
    const std::pair<value, const char*> cases[] = {
        {parse(R"({"appName":"x","dararSecurityToken":"t"})"),
         R"({"appName":"live","dararSecurityToken":"t","streamName":"s1","clientIp":"1.2.3.4"})"},
        {object{}, R"({"appName":"live","streamName":"s1","clientIp":"1.2.3.4"})"},
        {parse(R"({"clientIp":"9.9.9.9","a":"\"}&b=1"})"),
         R"({"clientIp":"1.2.3.4","a":"\"}&b=1","appName":"live","streamName":"s1"})"},
        // a query that is not an object carries nothing over
        {parse(R"([1,2])"), R"({"appName":"live","streamName":"s1","clientIp":"1.2.3.4"})"},
        {value("text"), R"({"appName":"live","streamName":"s1","clientIp":"1.2.3.4"})"},
    };
    for (const auto& [args, expected] : cases)
        EXPECT_EQ(compact(sp::callback_body(args, "live", "s1", "1.2.3.4")), expected) << compact(args);
}

// The callbacks upper-case protocol words and source types with util::to_upper.
TEST(SecurityProtectUpperCase, MapsProtocolWords) {
    using zeri::util::to_upper;
    EXPECT_EQ(to_upper("hlsPlay"), "HLSPLAY");
    // An empty word stays empty and is not treated as an error.
    EXPECT_EQ(to_upper(""), "");
    // full mapping: the long s upper-cases to S
    EXPECT_EQ(to_upper("rtmppu\xC5\xbfh"), "RTMPPUSH");
    // The sharp s becomes two letters, so the result can differ from the input in its number of
    // characters. The literal is split because the e would otherwise be read as part of the
    // hexadecimal escape.
    EXPECT_EQ(to_upper("stra\xC3\x9F" "e"), "STRASSE");
    // a word that is not UTF-8 is left as it is and so matches no protocol
    EXPECT_EQ(to_upper("hls\xFFplay"), "hls\xFFplay");
}

// The callbacks compare protocol words through UpperCased: it answers as to_upper would.
TEST(SecurityProtectUpperCase, ComparesAsToUpperDoes) {
    // Mixes plain words with texts one letter too short or too long, letters whose upper case has
    // another form, and bytes that are not UTF-8. The e written as \x65 keeps the escape before it
    // from running on.
    const char* texts[] = {"RTMPPUSH", "rtmppush", "RtMpPuSh", "rtmppu\xC5\xbfh", "RTMPPUS", "RTMPPUSHH",
                           "rtmp push", "", "hls\xFFplay", "stra\xC3\x9f\x65", "STRASSE", "\xC3\x9f", "1a_b", "1A_B"};
    // "SS" is there for the lone sharp s, and the empty word must match the empty text and nothing
    // else in the list.
    const char* words[] = {"RTMPPUSH", "HLSPLAY", "STRASSE", "SS", "1A_B", ""};
    // Each text is paired with each word, 84 pairs in all, so false matches are looked for as well
    // as true ones.
    for (const char* text : texts)
        for (const char* word : words)
            EXPECT_EQ(zeri::util::UpperCased(text).is(word), zeri::util::to_upper(text) == word) << text << " / " << word;
}

// ---- the checks from the settings of one section ---------------------------------------------

struct CheckCase {
    const char* security;  // the `ingest/security` member
    const char* addr;
    // The token is made for the key "k", so it matches a section only when that is its shared key.
    bool token = false;    // send a valid token for key "k"
    // Doubles as the code inside the reply body, since the test compares both with it.
    unsigned status = 0;   // 0: admitted
    const char* message = "";
    const char* callback = "";
};

TEST(SecurityProtectSettings, CheckGoesByTheTypedMembersOfItsSection) {
    // The one-letter texts must not show up in a reply: the bodies below carry one of the two
    // messages that follow.
    constexpr sp::GuardTexts texts{.section = "ingest", .log_target = "test", .token_warning = "t", .subject = "push",
                                   .rejected = "r", .rejected_warning = "w"};
    const char* blocked = "remote ip address was blocked!";
    const char* token = "Security Token Authentication Fail!";
    // A member counts only with its proper type. A numeric white list is ignored and the black
    // list still applies, and the text "true" does not switch on the token check. The address is
    // judged before the token, as the row with both shows by its message. With the check on and
    // the shared key missing, numeric or empty, the request is refused even though it brings a
    // token.
    const CheckCase cases[] = {
        {R"({})", "1.2.3.4"},
        {R"("x")", "1.2.3.4"},
        {R"({"white_ip_list":"1.2.3.*"})", "1.2.3.4"},
        {R"({"white_ip_list":"1.2.3.*"})", "1.2.4.4", false, 401, blocked},
        {R"({"white_ip_list":5,"black_ip_list":"1.2.3.4"})", "1.2.3.4", false, 401, blocked},
        {R"({"black_ip_list":"1.2.3.4","token_protect":true})", "1.2.3.4", false, 401, blocked},
        {R"({"token_protect":"true"})", "1.2.3.4"},
        {R"({"token_protect":true})", "1.2.3.4", true, 401, token},
        {R"({"token_protect":true,"shared_key":7})", "1.2.3.4", true, 401, token},
        {R"({"token_protect":true,"shared_key":""})", "1.2.3.4", true, 401, token},
        {R"({"token_protect":true,"shared_key":"k"})", "1.2.3.4", false, 401, token},
        {R"({"token_protect":true,"shared_key":"k"})", "1.2.3.4", true},
        {R"({"callback_url":"http://h/cb"})", "1.2.3.4", false, 0, "", "http://h/cb"},
        {R"({"callback_url":5})", "1.2.3.4"},
    };
    // The largest expiry, because check takes no clock argument and the token must not run out.
    const std::string expiry = "7fffffffffffffff";
    // Hashed for the key "k", application "app" and stream "s1", the same names that are passed to
    // check below.
    const value with_token = object{{"dararSecurityToken", zeri::test::md5_hex("kapps1" + expiry)},
                                    {"dararExpiredTime", expiry}};
    const value without = object{};
    for (const auto& c : cases) {
        // the playback section would refuse everyone but 9.9.9.9
        const auto doc = parse(fmt::format(R"({{"ingest":{{"security":{}}},"playback":{{"security":{{"white_ip_list":"9.9.9.9"}}}}}})",
                                           c.security));
        // The section name picks the ingest member here, so what is read must not be mixed with
        // the playback member of the same document.
        const auto settings = sp::settings_of(doc, texts.section);
        EXPECT_EQ(settings.callback_url, c.callback) << c.security;
        // An empty result means admitted. The request is given as application, stream, address and
        // query.
        const auto refusal = sp::check(settings, {"app", "s1", c.addr, c.token ? with_token : without}, texts);
        EXPECT_EQ(refusal ? refusal->status : 0u, c.status) << c.security << " " << c.addr;
        if (refusal) {
            // The refusal is a JSON body that repeats the status as its code in front of the
            // message.
            EXPECT_EQ(refusal->body, compact(object{{"code", c.status}, {"message", c.message}}));
        }
        EXPECT_TRUE(sp::check(sp::settings_of(doc, "playback"), {"app", "s1", c.addr, without}, texts)) << c.security;
    }
}

// ---- publish settings ----------------------------------------------------------------------

namespace ip = zeri::cs::server;

TEST(PublishSettings, DefaultsForAnEmptyDocument) {
    // Apart from forwards the document is empty, so each value here is a default. The application
    // name "cam" is appended to the record and snapshot paths, which keeps applications in
    // directories of their own.
    EXPECT_EQ(compact(ip::publish_settings(parse(R"({"forwards":[]})"), "cam", "s")),
              R"({"gop":false,"stream_timeout":4000,"duplicate":"Replace",)"
              R"("hls":{"enable":true,"fmp4_merge":false,"session_enable":true,"max_segment_duration":4000,)"
              R"("max_segment_count":3,"min_segment_count":1,"name_10s":false,"print_seg":false},)"
              R"("record":{"enable":false,"enable_fmp4":false,"path":"/usr/local/nvr/cam","max_segment_duration":10000},)"
              R"("snapshot":{"enable":false,"path":"/usr/local/snapshot/cam","max_segment_duration":5000,)"
              R"("format":"snapshot.jpg"},"forwards":[]})");
}

struct SettingsCase {
    const char* doc;
    // A top-level key of the settings, so a case about a nested value states the whole object it
    // belongs to.
    const char* member;
    const char* expected;  // compact JSON of the member, "absent" when missing
};

TEST(PublishSettings, ReadsEachSettingWithItsDefault) {
    // Numbers must be written as non-negative integers: 6000.0, 1e3, -1 and "6000" all fall back
    // to 4000, while 0 and the largest 64-bit value are kept. Slashes at the end of a path are
    // dropped before the application is added, so "/data/nvr///" gives "/data/nvr/cam" and both
    // "/" and "" give "/cam". A disabled hls section gives the default count of 3 although it says
    // 10. The cdn_origin flag turns sessions off, and name_10s is taken over only along with it.
    // Transcoding is absent for h265 and for "AAC" in capitals.
    const SettingsCase cases[] = {
        {R"({"ingest":{"gop":true}})", "gop", "true"},
        {R"({"ingest":{"gop":"true"}})", "gop", "false"},
        {R"({"ingest":{"gop":1}})", "gop", "false"},
        {R"({"ingest":{"stream_timeout":0}})", "stream_timeout", "0"},
        {R"({"ingest":{"stream_timeout":6000}})", "stream_timeout", "6000"},
        {R"({"ingest":{"stream_timeout":6000.0}})", "stream_timeout", "4000"},
        {R"({"ingest":{"stream_timeout":1e3}})", "stream_timeout", "4000"},
        {R"({"ingest":{"stream_timeout":-1}})", "stream_timeout", "4000"},
        {R"({"ingest":{"stream_timeout":"6000"}})", "stream_timeout", "4000"},
        {R"({"ingest":{"stream_timeout":18446744073709551615}})", "stream_timeout", "18446744073709551615"},
        {R"({"ingest":{"security":{"duplicate":"Reject"}}})", "duplicate", R"("Reject")"},
        {R"({"ingest":{"security":{"duplicate":1}}})", "duplicate", R"("Replace")"},
        {R"({"record":{"path":"/data/nvr/"}})", "record", R"({"enable":false,"enable_fmp4":false,"path":"/data/nvr/cam","max_segment_duration":10000})"},
        {R"({"record":{"path":"/data/nvr///","enable":true,"fmp4":true,"max_segment_duration":-5}})", "record",
         R"({"enable":true,"enable_fmp4":true,"path":"/data/nvr/cam","max_segment_duration":10000})"},
        {R"({"record":{"path":"/"}})", "record", R"({"enable":false,"enable_fmp4":false,"path":"/cam","max_segment_duration":10000})"},
        {R"({"record":{"path":""}})", "record", R"({"enable":false,"enable_fmp4":false,"path":"/cam","max_segment_duration":10000})"},
        {R"({"snapshot":{"format":"png","strategy":"Timestamp","max_segment_duration":2000}})", "snapshot",
         R"({"enable":false,"path":"/usr/local/snapshot/cam","max_segment_duration":2000,"format":"snapshot_%Y%m%d_%H%M%S_%3f.png"})"},
        {R"({"snapshot":{"format":"png","path":"/s"}})", "snapshot",
         R"({"enable":false,"path":"/s/cam","max_segment_duration":5000,"format":"snapshot.png"})"},
        {R"({"playback":{"hls":{"enable":false,"max_segment_count":10,"fmp4_merge":true}}})", "hls",
         R"({"enable":false,"fmp4_merge":false,"session_enable":true,"max_segment_duration":4000,"max_segment_count":3,"min_segment_count":1,"name_10s":false,"print_seg":false})"},
        {R"({"playback":{"http":{"cdn_origin":true},"hls":{"name_10s":true,"max_segment_duration":6000.0,"max_segment_count":10,"print_seg":true}}})",
         "hls",
         R"({"enable":true,"fmp4_merge":false,"session_enable":false,"max_segment_duration":4000,"max_segment_count":10,"min_segment_count":1,"name_10s":true,"print_seg":true})"},
        {R"({"playback":{"http":{"cdn_origin":false},"hls":{"name_10s":true,"min_segment_count":"2"}}})", "hls",
         R"({"enable":true,"fmp4_merge":false,"session_enable":true,"max_segment_duration":4000,"max_segment_count":3,"min_segment_count":1,"name_10s":false,"print_seg":false})"},
        {R"({"transcode":{"enable":true,"audio":{"codec":"aac"},"video":{"codec":"h265"}}})", "transcode", "absent"},
        {R"({"transcode":{"enable":true,"audio":{"codec":"AAC"},"video":{"codec":"h264"}}})", "transcode", "absent"},
        {R"({"transcode":{"enable":false,"audio":{"codec":"aac"},"video":{"codec":"h264"}}})", "transcode", "absent"},
        {R"({"transcode":{"enable":true,"audio":{"codec":"pass"},"video":{"codec":"pass"}}})", "transcode",
         R"({"video":"pass","audio":"pass"})"},
    };
    for (const auto& c : cases) {
        auto data = ip::publish_settings(parse(c.doc), "cam", "s");
        // A missing member gives a null pointer, which becomes the word "absent" and so fits the
        // same comparison.
        const auto* v = data.if_contains(c.member);
        EXPECT_EQ(v ? compact(*v) : std::string("absent"), c.expected) << c.doc;
    }
}

TEST(PublishSettings, TranscodeStandsBetweenSnapshotAndForwards) {
    // Transcoding appears only when enabled with accepted codecs, so the document has to set all
    // of it for the key to exist.
    auto data = ip::publish_settings(
        parse(R"({"transcode":{"enable":true,"audio":{"codec":"aac"},"video":{"codec":"h264"}},"forwards":[]})"), "a",
        "s");
    // Only the keys are gathered: the object keeps the order of insertion, and that order is what
    // this test is about.
    std::vector<std::string> keys;
    for (const auto& kv : data) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"gop", "stream_timeout", "duplicate", "hls", "record", "snapshot",
                                              "transcode", "forwards"}));
}

TEST(PublishSettings, ForwardsOfThePushedStreamOnly) {
    // Both forwards are valid and differ in their stream, so the stream name alone decides which
    // one is kept.
    const auto doc = parse(R"({
        "forward": {"connection": {"connect_timeout": 2000}},
        "forwards": [
            {"forward_name": "f1", "stream_name": "s", "protocol": "rtmp", "url": "rtmp://h/a/s"},
            {"forward_name": "f2", "stream_name": "other", "protocol": "rtmp", "url": "rtmp://h/a/o"}
        ]})");
    const auto data = ip::publish_settings(doc, "live", "s");
    const auto& forwards = data.at("forwards").as_array();
    // Must hold before the first element is taken below.
    ASSERT_EQ(forwards.size(), 1u);
    const auto& group = forwards[0].as_object();
    std::vector<std::string> keys;
    for (const auto& kv : group) keys.emplace_back(kv.key());
    // The matching forwards do not stand in the array directly. They are wrapped in one group for
    // the application, with the shared connection settings beside the list.
    EXPECT_EQ(keys, (std::vector<std::string>{"app", "connection", "list"}));
    EXPECT_EQ(group.at("app"), "live");
    EXPECT_EQ(compact(group.at("connection")), R"({"connect_timeout":2000})");
    ASSERT_EQ(group.at("list").as_array().size(), 1u);
    // The entry has the publish form, in which forward_name has become name.
    EXPECT_EQ(group.at("list").as_array()[0].at("name"), "f1");

    // Without a match the group disappears too, instead of staying with an empty list.
    EXPECT_EQ(compact(ip::publish_settings(doc, "live", "none").at("forwards")), "[]");
    // no connection setting: null; no forwards array at all: none
    auto bare = doc;
    // Works on a copy, so doc keeps its connection setting.
    bare.as_object().erase("forward");
    EXPECT_EQ(compact(ip::publish_settings(bare, "live", "s").at("forwards").at(0).at("connection")), "null");
    // A document without the array gives the same result as one without matching forwards.
    EXPECT_EQ(compact(ip::publish_settings(parse("{}"), "live", "s").at("forwards")), "[]");
}

// The reply the route sends is the settings in the admission envelope, whatever was printed
// for earlier requests; a new version of the document is printed anew.
TEST(PublishSettings, ReplyMatchesTheSettingsAcrossStreamsAndVersions) {
    // One document of mere defaults, one with forwards for "s" and transcoding, and one with
    // record settings, so the reply has to hold with and without a list to insert.
    const char* docs[] = {
        R"({"forwards":[]})",
        R"({"ingest":{"gop":true},"transcode":{"enable":true,"audio":{"codec":"aac"},"video":{"codec":"h264"}},
            "forward":{"connection":{"retry":1}},
            "forwards":[{"forward_name":"f1","stream_name":"s","protocol":"rtmp","url":"rtmp://h/a/s"}]})",
        R"({"record":{"path":"/data/nvr/","enable":true}})",
    };
    for (const char* text : docs) {
        const auto doc = parse(text);
        for (const char* app : {"live", "other"}) {
            // Built once for a document and an application, then asked for several streams.
            const ip::PublishReply reply(doc, app);
            // The stream "s" is asked again after "t", so anything that the other stream left
            // behind in the reply would show.
            for (const char* stream : {"s", "t", "s"})
                EXPECT_EQ(reply.of(stream), R"({"code":200,"data":)" + compact(ip::publish_settings(doc, app, stream)) + "}")
                    << text << " " << app << " " << stream;
        }
    }
    const auto v1 = parse(R"({"ingest":{"stream_timeout":1}})");
    // The comma belongs to the pattern: without it the value 1 would also be found at the start of
    // a longer number such as 1000.
    EXPECT_NE(ip::PublishReply(v1, "live").of("s").find(R"("stream_timeout":1,)"), std::string::npos);
    // Differs from the first version in this single number, so a reply kept from the earlier
    // document would be noticed.
    const auto v2 = parse(R"({"ingest":{"stream_timeout":2}})");
    EXPECT_NE(ip::PublishReply(v2, "live").of("s").find(R"("stream_timeout":2,)"), std::string::npos);
}

// Only a stream with forwards has its list built; every other shape of the list answers with the
// reply printed for the version, and both agree with the settings.
TEST(PublishSettings, ReplyForEveryShapeOfTheForwardList) {
    // The list is a text, null, an object, an array without "s" and an array with "s" twice, and
    // the last document is itself an array. For the longer array "s" gets two forwards, "t" gets
    // one and "u" none.
    const char* docs[] = {
        R"({"forwards":"x"})",
        R"({"forwards":null})",
        R"({"forwards":{"stream_name":"s"}})",
        R"({"forwards":[{"forward_name":"f1","stream_name":"t","protocol":"rtmp","url":"rtmp://h/a/t"}]})",
        R"({"forwards":[{"forward_name":"f1","stream_name":"s","protocol":"rtmp","url":"rtmp://h/a/s"},
                        {"forward_name":"f2","stream_name":"t","protocol":"rtmp","url":"rtmp://h/b/t"},
                        {"forward_name":"f3","stream_name":"s","protocol":"rtmp","url":"rtmp://h/c/s"}]})",
        R"([])",
    };
    for (const char* text : docs) {
        const auto doc = parse(text);
        const ip::PublishReply reply(doc, "live");
        // The second round asks the same reply again, so that a first answer which altered it
        // would be found.
        for (int round = 0; round < 2; ++round)
            for (const char* stream : {"s", "t", "u"})
                EXPECT_EQ(reply.of(stream), R"({"code":200,"data":)" + compact(ip::publish_settings(doc, "live", stream)) + "}")
                    << text << " " << stream;
    }
}

// ---- playback answer -----------------------------------------------------------------------

namespace op = zeri::cs::server;

struct PlayCase {
    const char* name;
    const char* doc;
    const char* protocol;
    // Without the envelope of code and data, which the comparison with PlayReplies adds further
    // down.
    const char* expected;  // compact `data`
};

// No source and no permission to wait for one: the stream has to exist already.
constexpr const char* kNone = R"({"sources":[],"allow_not_exist_stream":false})";
// Differs from the one above in the flag alone, and is expected for SHIFTPLAY in most rows without
// a source to pull.
constexpr const char* kNoneShift = R"({"sources":[],"allow_not_exist_stream":true})";

TEST(PlaybackAnswer, ShapedBySourceTypeAndIngest) {
    // A source is offered only when static is the boolean false, as an absent flag or the text
    // "false" counts as static. Its source_name turns into stream, overwriting an older one, and
    // max_retries is set to 0 whatever the document says. RTSP carries a transport, tcp unless
    // given, in both group and entry. MPEG-TS turns an interface into local_bind for multicast
    // addresses, taking the application's when the source has none. An EDGE type needs a host and
    // builds the url itself, for RTMP with port 1935 and its own application name as defaults.
    const PlayCase cases[] = {
        {"no source type", R"({})", "RTMPPLAY", kNone},
        {"source type not text", R"({"source_type":1})", "SHIFTPLAY", kNone},
        {"push rtmp", R"({"source_type":"RTMP_PUSH"})", "RTMPPLAY", kNone},
        {"push shift", R"({"source_type":"RTMP_PUSH"})", "SHIFTPLAY", kNoneShift},
        {"gb shift", R"({"source_type":"GB28181"})", "SHIFTPLAY", kNoneShift},
        {"webrtc", R"({"source_type":"WEBRTC"})", "WEBRTCPLAY", kNone},
        {"lower-case push type is decided by static", R"({"source_type":"rtmp_push","ingest":{"static":true}})",
         "SHIFTPLAY", kNoneShift},
        {"static pull", R"({"source_type":"RTMP_PULL","ingest":{"static":true}})", "RTMPPLAY", kNone},
        {"static absent", R"({"source_type":"RTMP_PULL","sources":[{"source_name":"s1","url":"u"}]})", "SHIFTPLAY",
         kNoneShift},
        {"static not boolean", R"({"source_type":"RTMP_PULL","ingest":{"static":"false"}})", "HLSPLAY", kNone},
        {"on demand, no such source", R"({"source_type":"RTMP_PULL","ingest":{"static":false},"sources":[]})",
         "RTMPPLAY", kNone},
        {"on demand, no such source, shift", R"({"source_type":"RTMP_PULL","ingest":{"static":false},"sources":[]})",
         "SHIFTPLAY", kNoneShift},
        {"on demand, sources missing", R"({"source_type":"RTMP_PULL","ingest":{"static":false}})", "RTMPPLAY", kNone},
        {"rtmp pull", R"({"source_type":"RTMP_PULL","ingest":{"static":false,"gop":false,"connection":{"max_retries":5,"timeout":3}},
            "sources":[{"source_name":"other","url":"x"},{"source_name":"s1","url":"rtmp://o/a/s","stream":"old"}]})",
         "RTMPPLAY",
         R"({"sources":[{"app":"live","gop":false,"connection":{"max_retries":0,"timeout":3},)"
         R"("list":[{"stream":"s1","url":"rtmp://o/a/s"}]}],"allow_not_exist_stream":true})"},
        {"rtsp pull", R"({"source_type":"RTSP_PULL","ingest":{"static":false},"sources":[{"url":"rtsp://c","source_name":"s1"}]})",
         "HLSPLAY",
         R"({"sources":[{"app":"live","gop":true,"connection":{"max_retries":0},"transport":"tcp",)"
         R"("list":[{"url":"rtsp://c","stream":"s1","transport":"tcp"}]}],"allow_not_exist_stream":true})"},
        {"rtsp pull udp, transcode", R"({"source_type":"rtsp_pull","ingest":{"static":false,"transport":"udp","connection":null},
            "transcode":{"enable":true,"audio":{"codec":"aac"},"video":{"codec":"h264"}},
            "sources":[{"source_name":"s1","url":"rtsp://c","packet_dump":true}]})",
         "HLSPLAY",
         R"({"sources":[{"app":"live","gop":true,"connection":{"max_retries":0},"transport":"udp",)"
         R"("list":[{"stream":"s1","url":"rtsp://c","packet_dump":true,"transcode":{"video":"h264","audio":"aac"},"transport":"udp"}]}],)"
         R"("allow_not_exist_stream":true})"},
        {"srt listener", R"({"source_type":"SRT_LISTENER","ingest":{"static":false},"sources":[{"url":"srt://0.0.0.0:9000?x=1","source_name":"s1"}]})",
         "RTMPPLAY",
         R"({"sources":[{"app":"live","gop":true,"connection":{"max_retries":0},)"
         R"("list":[{"url":"srt://0.0.0.0:9000?x=1&mode=listener","stream":"s1"}]}],"allow_not_exist_stream":true})"},
        {"mpegts multicast own interface", R"({"source_type":"MPEGTS_OVER_UDP","ingest":{"static":false},
            "sources":[{"url":"udp://239.1.1.1:5000","multicast_interface":"eth1","source_name":"s1","fc":1}]})",
         "RTMPPLAY",
         R"({"sources":[{"app":"live","gop":true,"connection":{"max_retries":0},)"
         R"("list":[{"url":"udp://239.1.1.1:5000","local_bind":{"host":"eth1","port":0},"stream":"s1","fc":1}]}],"allow_not_exist_stream":true})"},
        {"mpegts unicast loses interface", R"({"source_type":"MPEGTS_OVER_UDP","ingest":{"static":false},
            "sources":[{"url":"udp://10.0.0.5:5000","multicast_interface":"eth1","source_name":"s1"}]})",
         "RTMPPLAY",
         R"({"sources":[{"app":"live","gop":true,"connection":{"max_retries":0},)"
         R"("list":[{"url":"udp://10.0.0.5:5000","stream":"s1"}]}],"allow_not_exist_stream":true})"},
        {"mpegts application interface", R"({"source_type":"MPEGTS_OVER_UDP","ingest":{"static":false,
            "connection":{"multicast_interface":"eth2","recv_buf_size":1}},
            "sources":[{"url":"udp://224.0.0.1:5000","multicast_interface":"","source_name":"s1","local_bind":{"port":5,"host":"x"}}]})",
         "RTMPPLAY",
         R"({"sources":[{"app":"live","gop":true,"connection":{"max_retries":0,"recv_buf_size":1},"local_bind":{"host":"eth2","port":0},)"
         R"("list":[{"url":"udp://224.0.0.1:5000","local_bind":{"port":0,"host":"eth2"},"stream":"s1"}]}],"allow_not_exist_stream":true})"},
        {"mpegts local_bind not an object is replaced in place", R"({"source_type":"MPEGTS_OVER_UDP","ingest":{"static":false},
            "sources":[{"source_name":"s1","local_bind":"x","url":"udp://@239.1.1.1:5000","multicast_interface":"eth1"}]})",
         "RTMPPLAY",
         R"({"sources":[{"app":"live","gop":true,"connection":{"max_retries":0},)"
         R"("list":[{"stream":"s1","local_bind":{"host":"eth1","port":0},"url":"udp://@239.1.1.1:5000"}]}],"allow_not_exist_stream":true})"},
        {"mpegts no own interface", R"({"source_type":"MPEGTS_OVER_UDP","ingest":{"static":false,
            "connection":{"multicast_interface":"eth2"}},"sources":[{"source_name":"s1","url":"udp://udp://239.255.255.255"}]})",
         "RTMPPLAY",
         R"({"sources":[{"app":"live","gop":true,"connection":{"max_retries":0},"local_bind":{"host":"eth2","port":0},)"
         R"("list":[{"stream":"s1","url":"udp://udp://239.255.255.255","local_bind":{"host":"eth2","port":0}}]}],"allow_not_exist_stream":true})"},
        {"edge rtmp", R"({"source_type":"EDGE","ingest":{"origin":{"host":"10.1.1.1"},"connection":{"origin":1,"a":2}}})",
         "RTMPPLAY",
         R"({"sources":[{"app":"live","gop":true,"connection":{"max_retries":0,"a":2},)"
         R"("list":[{"stream":"s1","url":"rtmp://10.1.1.1:1935/live/s1"}]}],"allow_not_exist_stream":true})"},
        {"edge hls", R"({"source_type":"EDGE","ingest":{"origin":{"host":"10.1.1.1","port":8080,"app":"up"}}})",
         "HLSPLAY",
         R"({"sources":[{"app":"live","gop":true,"connection":{"max_retries":0},)"
         R"("list":[{"stream":"s1","url":"http://10.1.1.1:8080/up/s1/playlist.m3u8"}]}],"allow_not_exist_stream":true})"},
        {"edge flv", R"({"source_type":"EDGE","ingest":{"origin":{"host":"10.1.1.1"}}})", "HTTPFLVPLAY", kNone},
        {"edge shift", R"({"source_type":"EDGE","ingest":{"origin":{"host":"10.1.1.1"}}})", "SHIFTPLAY", kNone},
        {"edge without host", R"({"source_type":"EDGE","ingest":{"origin":{"port":1935}}})", "RTMPPLAY", kNone},
    };
    // The application "live" and the stream "s1" are fixed here, which is why these names appear
    // in the expected lists and built urls.
    for (const auto& c : cases) EXPECT_EQ(compact(op::play_answer(parse(c.doc), "live", "s1", c.protocol)), c.expected) << c.name;

    // The route's reply is the answer in the admission envelope, printed when the replies of a
    // version are made or around the stream's name, for each protocol and stream.
    const std::vector<PlayCase> more = {
        {"first source of a name plays, odd entries skipped", R"({"source_type":"RTMP_PULL","ingest":{"static":false},
            "sources":[1,{"source_name":7},{"source_name":"s1","url":"a"},{"source_name":"s1","url":"b"},
                       {"source_name":"q\"\\\u0001é","url":"c"}]})", "", ""},
        {"edge app needing escapes", R"({"source_type":"EDGE","ingest":{"origin":{"host":"h\"1","app":"a\\p"}}})", "", ""},
        {"edge with a non-object connection", R"({"source_type":"EDGE","ingest":{"origin":{"host":"h"},"connection":[1]}})",
         "", ""},
    };
    // The added cases leave protocol and expected text empty because neither is read in this loop:
    // play_answer is the reference for all protocols listed.
    for (const auto& c : {std::vector<PlayCase>(std::begin(cases), std::end(cases)), more})
        for (const auto& pc : c) {
            // Kept for the whole inner part, since both the replies and the reference answers are
            // made from it.
            const auto doc = parse(pc.doc);
            // The second name contains a quote, so a reply that is put together as text must
            // escape the application as well as the stream.
            for (const char* app : {"live", "l\"ive"}) {
                // One object answers all streams and protocols below. The streams include an empty
                // name, one with a path in it and one with a quote, a backslash and a control
                // character, which one of the added documents holds as a source.
                const op::PlayReplies replies(doc, app);
                // Repeated to catch an answer that depends on what was asked before.
                for (int round = 0; round < 2; ++round)
                    for (const char* stream : {"s1", "s2", "", "q\"\\\x01é", "s1/../x"})
                        for (const char* protocol :
                             {"RTMPPLAY", "HLSPLAY", "SHIFTPLAY", "HTTPFLVPLAY", "WEBRTCPLAY", "rtmpplay", "OTHER"})
                            EXPECT_EQ(replies.of(stream, protocol),
                                      R"({"code":200,"data":)" + compact(op::play_answer(doc, app, stream, protocol)) + "}")
                                << pc.name << " " << app << " " << stream << " " << protocol;
            }
        }
}

TEST(PlaybackAnswer, SrtListenerModeJoinsTheQuery) {
    // The mode is added with a question mark when there is no query and with an ampersand when
    // there is one, and a separator that already ends the address is not doubled. An address that
    // states its own mode keeps it, even when that is caller.
    const std::pair<const char*, const char*> urls[] = {
        {"srt://h:9000", "srt://h:9000?mode=listener"},
        {"srt://h:9000?latency=120", "srt://h:9000?latency=120&mode=listener"},
        {"srt://h:9000?mode=caller", "srt://h:9000?mode=caller"},
        {"srt://h:9000?", "srt://h:9000?mode=listener"},
        {"srt://h:9000?latency=120&", "srt://h:9000?latency=120&mode=listener"},
    };
    for (const auto& [url, expected] : urls) {
        // The doubled braces are literal ones for the formatter. The extra latency member is there
        // to see whether options outside the address survive.
        const auto doc = parse(fmt::format(
            R"({{"source_type":"SRT_LISTENER","ingest":{{"static":false}},"sources":[{{"source_name":"s1","url":"{}","latency":5}}]}})",
            url));
        // The answer is a temporary, so the entry is held as a value of its own. A missing source
        // or list would throw here and fail the test.
        const auto entry = op::play_answer(doc, "live", "s1", "RTMPPLAY").at("sources").at(0).at("list").at(0);
        EXPECT_EQ(entry.at("url").as_string(), expected) << url;
        // unlike the engine stream group, the options stay in the entry
        EXPECT_EQ(compact(entry.at("latency")), "5") << url;
    }
}

TEST(PlaybackAnswer, MulticastHostIsADottedQuadInRange) {
    // The first number must lie between 224 and 239 and be followed by three more of at most 255.
    // The addresses starting with 23 and 24 share leading digits with that range, so comparing
    // text prefixes would not do. An @ in front is allowed, but a host name that begins with 239
    // is not an address.
    const std::pair<const char*, bool> hosts[] = {
        {"224.0.0.1", true},  {"239.255.255.255", true}, {"@239.1.1.1", true},   {"24.1.2.3", false},
        {"240.0.0.1", false}, {"223.1.1.1", false},      {"23.1.1.1", false},    {"x.1.1.1", false},
        {"", false},          {"239.1.1", false},        {"239.1.1.256", false}, {"239.example.org", false},
    };
    for (const auto& [host, multicast] : hosts) {
        // Each source names an interface, so its absence cannot be the reason for a missing
        // local_bind.
        const auto doc = parse(fmt::format(
            R"({{"source_type":"MPEGTS_OVER_UDP","ingest":{{"static":false}},"sources":[{{"source_name":"s1","url":"udp://{}:5000","multicast_interface":"eth1"}}]}})",
            host));
        const auto entry = op::play_answer(doc, "live", "s1", "RTMPPLAY").at("sources").at(0).at("list").at(0);
        // The bind to an interface is how a multicast address shows itself in the answer.
        EXPECT_EQ(entry.as_object().contains("local_bind"), multicast) << host;
        // Removed in both cases: it is either turned into local_bind or dropped.
        EXPECT_FALSE(entry.as_object().contains("multicast_interface")) << host;
    }
}

}  // namespace security_protect_test
