// The setting saves' pure parts: body records, the per-source_type input writes, the key walker, the mask.
#include <gtest/gtest.h>

#include "core/json.h"
#include "cs/app/setting_records.h"

// Named, not anonymous: the test files are compiled in batches.
namespace setting_test {

namespace setting = zeri::cs::app;
using zeri::cs::app::InputSetting;
using zeri::cs::app::PlaybackSetting;
using zeri::cs::app::TranscodeSetting;
using zeri::cs::app::RecordSetting;
using zeri::cs::app::NvrSetting;

// Drives a settings save from request text to stored document and back to the reply. A body is
// parsed by `read_record` into a typed record, `writes` turns that record into a list of edits,
// and `apply_writes` carries them out on one section of a JSON document. `section_for_reply` goes
// the other way, hiding the shared key and filling in defaults. Results are mostly compared as
// compact JSON text, so the order of keys is checked along with their values. Sections keep keys
// the save does not know, and a section that cannot hold keys makes the save fail.
boost::json::object object_of(std::string_view text) { return zeri::json::parse(text)->as_object(); }

InputSetting input_of(std::string_view text) {
    auto r = zeri::json::read_record<InputSetting>(text);
    // `r.error()` is evaluated only when the check fails, because gtest skips the streamed message
    // on success. The failure is not fatal, which is why the next line still returns a default
    // record.
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or(InputSetting{});
}

// The `ingest` a save leaves in a document that holds `doc` before it.
std::string saved_ingest(std::string_view source_type, std::string_view body, std::string_view doc = "{}") {
    // An empty result means the source type has no input save at all, which is a different outcome
    // from a document that cannot take the edits. The two texts "refused" and "not an object" keep
    // these stages apart in the expectations.
    auto w = zeri::cs::app::writes(input_of(body), source_type);
    if (!w) return "refused";
    auto d = object_of(doc);
    if (!setting::apply_writes(d, setting::kInput, *w)) return "not an object";
    // `operator[]` would insert a null for a missing key, so the section is read only after the
    // writes have succeeded.
    return zeri::json::compact(d["ingest"]);
}

// Holds every input field the cases need. The numbers and the texts all differ, so a value stored
// under the wrong key shows up. The body lists `shared_key` before `white_ip_list` while the
// stored section has it after, which proves that the order comes from the writes and not from the
// request.
constexpr std::string_view kFullBody = R"({"gop":true,"stream_timeout":9,"token_protect":true,"shared_key":"k",
    "white_ip_list":"w","black_ip_list":"b","callback_url":"u","duplicate":"d","recv_buf_size":1,
    "connect_timeout":2,"reconnect_interval":3,"max_interval":4,"connect_double_interval":true,"ondemand":true,
    "bind_local_ip":"ip","transport":"tcp","video":true,"audio":false,"multicast_interface":"eth0",
    "origin_host":"o","origin_port":5})";

// One source type with the compact section it must leave behind, or "refused" when the type has no
// writes.
struct KindCase {
    const char* source_type;
    const char* ingest;  // what a full body leaves in a document without `ingest`
};

class InputWritesPerKind : public ::testing::TestWithParam<KindCase> {};

TEST_P(InputWritesPerKind, KeepsOnlyTheKeysOfTheKindInFirstTouchedOrder) {
    // The document starts as `{}`, so a key's position shows when a write first touched it or its
    // parent object.
    EXPECT_EQ(saved_ingest(GetParam().source_type, kFullBody), GetParam().ingest);
}

// Pushed streams keep `stream_timeout` at the top level and have no `connection` object. Fields
// such as `connect_timeout`, `transport` and `origin_host` are in the body but must be dropped.
constexpr const char* kPushed =
    R"({"gop":true,"stream_timeout":9,"security":{"token_protect":true,"white_ip_list":"w","black_ip_list":"b",)"
    R"("shared_key":"k","callback_url":"u","duplicate":"d"}})";

// Pulled kinds put the timeout and the retry values under `connection`, and `ondemand: true`
// becomes `static: false`. EDGE has the same connection keys but stores `origin` and no `static`.
// For MPEGTS_OVER_UDP, `recv_buf_size` and `multicast_interface` go inside `connection`, and a
// nested key's place follows the order of the writes too.
INSTANTIATE_TEST_SUITE_P(
    Kinds, InputWritesPerKind,
    ::testing::Values(
        KindCase{"EDGE",
                 R"({"gop":true,"connection":{"stream_timeout":9,"connect_timeout":2,"reconnect_interval":3,)"
                 R"("max_interval":4,"connect_double_interval":true},"origin":{"host":"o","port":5}})"},
        KindCase{"WEBRTC", kPushed}, KindCase{"RTMP_PUSH", kPushed}, KindCase{"RTSP_PUSH", kPushed},
        KindCase{"GB28181", R"({"gop":true,"security":{"white_ip_list":"w","black_ip_list":"b"}})"},
        KindCase{"RTMP_PULL",
                 R"({"gop":true,"connection":{"stream_timeout":9,"connect_timeout":2,"reconnect_interval":3,)"
                 R"("max_interval":4,"connect_double_interval":true},"static":false,"bind_local_ip":"ip"})"},
        KindCase{"RTSP_PULL",
                 R"({"gop":true,"connection":{"stream_timeout":9,"connect_timeout":2,"reconnect_interval":3,)"
                 R"("max_interval":4,"connect_double_interval":true},"static":false,"transport":"tcp",)"
                 R"("bind_local_ip":"ip","video":true,"audio":false})"},
        KindCase{"SRT_LISTENER",
                 R"({"gop":true,"connection":{"stream_timeout":9,"connect_timeout":2,"reconnect_interval":3,)"
                 R"("max_interval":4,"connect_double_interval":true},"static":false})"},
        KindCase{"MPEGTS_OVER_UDP",
                 R"({"gop":true,"connection":{"stream_timeout":9,"recv_buf_size":1,"connect_timeout":2,)"
                 R"("reconnect_interval":3,"max_interval":4,"connect_double_interval":true,)"
                 R"("multicast_interface":"eth0"},"static":false})"},
        // Kinds the save does not handle, compared byte for byte
        KindCase{"HLS_PULL", "refused"}, KindCase{"HLS", "refused"}, KindCase{"FILE", "refused"},
        KindCase{"RTP_OVER_UDP", "refused"}, KindCase{"rtmp_push", "refused"}, KindCase{"", "refused"}));

TEST(InputWrites, RequiredFieldsOnlyTouchNoObject) {
    // With the optional security fields absent, no empty `security` object may appear. The values
    // false and 0 are real values and are stored, not treated as missing.
    EXPECT_EQ(saved_ingest("RTMP_PUSH", R"({"gop":false,"stream_timeout":0})"), R"({"gop":false,"stream_timeout":0})");
    // GB28181 requires `stream_timeout` in the body but does not store it, so even the largest
    // 32-bit value leaves no trace.
    EXPECT_EQ(saved_ingest("GB28181", R"({"gop":true,"stream_timeout":4294967295})"), R"({"gop":true})");
}

TEST(InputWrites, StaticIsTheNegationOfOndemandAndAbsentLeavesIt) {
    // `static` is stored ahead of `gop`, the reverse of the order in which the save touches them,
    // so the expected texts also show that neither key moves.
    const char* doc = R"({"ingest":{"static":true,"gop":true}})";
    // `ondemand` true is stored as `static` false, over the old true. `connection` is new and
    // therefore goes last.
    EXPECT_EQ(saved_ingest("RTMP_PULL", R"({"gop":true,"stream_timeout":1,"ondemand":true})", doc),
              R"({"static":false,"gop":true,"connection":{"stream_timeout":1}})");
    EXPECT_EQ(saved_ingest("SRT_LISTENER", R"({"gop":true,"stream_timeout":1,"ondemand":false})", doc),
              R"({"static":true,"gop":true,"connection":{"stream_timeout":1}})");
    // A null counts as absent. If it were read as false or true it would still produce a write,
    // whereas here the stored value has to stay.
    EXPECT_EQ(saved_ingest("RTSP_PULL", R"({"gop":true,"stream_timeout":1,"ondemand":null})", doc),
              R"({"static":true,"gop":true,"connection":{"stream_timeout":1}})");
}

TEST(InputWrites, PushedKindsLeaveConnectionAloneAndPulledKindsTheTopLevelTimeout) {
    // The two stored timeouts have different values, 7 and 8, so it is visible which one a save
    // replaced with 1.
    const char* doc = R"({"ingest":{"stream_timeout":7,"connection":{"stream_timeout":8}}})";
    const char* body = R"({"gop":true,"stream_timeout":1})";
    // A pushed kind turns the 7 into 1 and leaves the 8; the pulled kind below does the reverse.
    // The timeout of the other family is neither updated nor removed.
    EXPECT_EQ(saved_ingest("WEBRTC", body, doc), R"({"stream_timeout":1,"connection":{"stream_timeout":8},"gop":true})");
    EXPECT_EQ(saved_ingest("RTMP_PULL", body, doc), R"({"stream_timeout":7,"connection":{"stream_timeout":1},"gop":true})");
}

TEST(InputWrites, ExistingKeysStayInPlaceNullsBecomeObjectsOthersRefuse) {
    const char* body = R"({"gop":true,"stream_timeout":1,"transport":"udp","bind_local_ip":"x"})";
    // `transport` changes from tcp to udp without losing its first place, and `max_retries`, which
    // the save does not write, survives. New keys follow in the order of the writes.
    EXPECT_EQ(saved_ingest("RTSP_PULL", body, R"({"ingest":{"transport":"tcp","max_retries":3}})"),
              R"({"transport":"udp","max_retries":3,"gop":true,"connection":{"stream_timeout":1},"bind_local_ip":"x"})");
    // A null `connection` is turned into an object where it stands, so it stays ahead of the newly
    // added `gop`.
    EXPECT_EQ(saved_ingest("RTSP_PULL", body, R"({"ingest":{"connection":null}})"),
              R"({"connection":{"stream_timeout":1},"gop":true,"transport":"udp","bind_local_ip":"x"})");
    EXPECT_EQ(saved_ingest("RTSP_PULL", body, R"({"ingest":null})"),
              R"({"gop":true,"connection":{"stream_timeout":1},"transport":"udp","bind_local_ip":"x"})");
    // A number cannot take keys, and replacing it would lose stored data, so the walk fails
    // instead. An array is refused in the same way on the next line, even when it is empty.
    EXPECT_EQ(saved_ingest("RTSP_PULL", body, R"({"ingest":{"connection":5}})"), "not an object");
    EXPECT_EQ(saved_ingest("RTSP_PULL", body, R"({"ingest":[]})"), "not an object");
}

TEST(SettingMask, MasksANonEmptySharedKeyOnly) {
    // The mask has a fixed length: the three characters of "abc" come back as six asterisks, so
    // the reply does not give away the key's length. An empty key stays empty, which lets a client
    // see that none is set. Values that are not texts, and a `shared_key` outside `security`, pass
    // through unchanged.
    struct Case {
        const char* doc;
        const char* reply;
    } cases[] = {
        {R"({"ingest":{"security":{"shared_key":"abc","x":1}}})", R"({"security":{"shared_key":"******","x":1}})"},
        {R"({"ingest":{"security":{"shared_key":""}}})", R"({"security":{"shared_key":""}})"},
        {R"({"ingest":{"security":{"shared_key":5}}})", R"({"security":{"shared_key":5}})"},
        {R"({"ingest":{"shared_key":"top"}})", R"({"shared_key":"top"})"},
        {R"({"ingest":{"security":"abc"}})", R"({"security":"abc"})"},
        {R"({"ingest":7})", "7"},
        {R"({"ingest":null})", "null"},
        {R"({"other":1})", "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zeri::json::compact(setting::section_for_reply(object_of(c.doc), setting::kInput)), c.reply) << c.doc;
    }
}

TEST(SettingMask, TheMaskSentBackKeepsTheStoredKey) {
    // The braces value-initialize the record, so only the fields set below carry anything of
    // interest.
    PlaybackSetting body{};
    body.shared_key = std::string(setting::kMask);
    auto doc = object_of(R"({"playback":{"security":{"shared_key":"secret"}}})");
    // A client that loads the settings and saves them again sends the mask as the key. Storing it
    // would overwrite the real secret with asterisks.
    ASSERT_TRUE(setting::apply_writes(doc, setting::kPlayback, zeri::cs::app::writes(body)));
    EXPECT_EQ(zeri::json::compact(doc["playback"].at("security").at("shared_key")), R"("secret")");

    // a section that never had a key does not get the mask as its key
    auto fresh = object_of("{}");
    // The section and its `security` object are still created by the other writes, otherwise the
    // `at` below would throw. Only the key itself is left out.
    ASSERT_TRUE(setting::apply_writes(fresh, setting::kPlayback, zeri::cs::app::writes(body)));
    EXPECT_FALSE(fresh["playback"].at("security").as_object().contains("shared_key"));

    // "******" is only special for the secret
    body.callback_url = std::string(setting::kMask);
    // The second save runs on the document of the first one, so `security` already exists. A
    // callback URL equal to the mask is stored literally.
    ASSERT_TRUE(setting::apply_writes(fresh, setting::kPlayback, zeri::cs::app::writes(body)));
    EXPECT_EQ(zeri::json::compact(fresh["playback"].at("security").at("callback_url")), R"("******")");
}

TEST(SettingDefaults, AbsentOrNullSectionsReadAsTheirDefault) {
    // Pairs a section descriptor with the compact reply expected when nothing is stored. Input and
    // playback have no default object and answer null.
    struct Case {
        const setting::Setting* s;
        const char* reply;
    } cases[] = {
        {&setting::kInput, "null"},
        {&setting::kPlayback, "null"},
        {&setting::kRecord, R"({"enable":false,"fmp4":false,"path":"","max_segment_duration":10000,"max_days":7})"},
        {&setting::kNvr, R"({"enable":false,"time_window":7200})"},
        {&setting::kTranscode, R"({"enable":false,"audio":{"codec":"aac"},"video":{"codec":"h264"}})"},
        {&setting::kSnapshot,
         R"({"enable":false,"path":"","strategy":"Timestamp","max_segment_duration":5000,"max_storage_minute_time":30})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zeri::json::compact(setting::section_for_reply(object_of("{}"), *c.s)), c.reply) << c.s->section;
        boost::json::object with_null;
        // An explicit null must read exactly like a missing key, so both go through the same
        // expectation.
        with_null[c.s->section] = nullptr;
        EXPECT_EQ(zeri::json::compact(setting::section_for_reply(with_null, *c.s)), c.reply) << c.s->section;
        boost::json::object partial;
        // Defaults stand in for a whole section only. One that holds just `enable` is returned as
        // stored, without the missing fields being filled in.
        partial[c.s->section] = boost::json::object{{"enable", true}};
        EXPECT_EQ(zeri::json::compact(setting::section_for_reply(partial, *c.s)), R"({"enable":true})");
    }
}

// The records' field order and optionality are data: check them through the reader.
TEST(SettingRecords, ReadingRules) {
    using zeri::json::read_record;
    // The expected error is a fragment to search for, so the rest of the message may change
    // freely. In the table, 4294967296 is one past the 32-bit range and gives "invalid value",
    // while 1.5 and "10" are of the wrong type. Unknown keys are skipped, but a repeated known key
    // is refused. `origin_port` accepts 65536, so the reader does not limit it to 16 bits.
    struct Case {
        const char* body;
        const char* error;  // expected refusal, or "" for accepted
    } input[] = {
        {R"({})", "missing field `gop`"},
        {R"({"gop":true})", "missing field `stream_timeout`"},
        {R"({"gop":null,"stream_timeout":1})", "invalid type"},
        {R"({"gop":true,"stream_timeout":null})", "invalid type"},
        {R"({"gop":1,"stream_timeout":1})", "invalid type"},
        {R"({"gop":true,"stream_timeout":4294967296})", "invalid value"},
        {R"({"gop":true,"stream_timeout":-1})", "invalid value"},
        {R"({"gop":true,"stream_timeout":1.5})", "invalid type"},
        {R"({"gop":true,"stream_timeout":"10"})", "invalid type"},
        {R"({"gop":true,"gop":true,"stream_timeout":1})", "duplicate"},
        {R"({"gop":true,"stream_timeout":4294967295,"origin_port":null,"enable":{"x":[1]}})", ""},
        {R"({"gop":true,"stream_timeout":1,"origin_port":65536,"shared_key":""})", ""},
        {R"([true,1,null,null,null,null,null,null,null,null,null,null,null,true,null,null,null,null,null,null,7])", ""},
        {R"([true,1])", "invalid length"},
    };
    for (const auto& c : input) {
        auto r = read_record<InputSetting>(c.body);
        if (*c.error == '\0') EXPECT_TRUE(r.has_value()) << c.body << ": " << r.error();
        else if (r) ADD_FAILURE() << c.body << " was accepted";
        else EXPECT_NE(r.error().find(c.error), std::string::npos) << c.body << ": " << r.error();
    }
    // A record may also be sent as an array, where position replaces the key. The 14th item lands
    // in `ondemand` and the 21st in `origin_port`, so reordering the record's fields would change
    // the meaning of such bodies. Optional fields need a null here: `[true,1]` was refused for its
    // length.
    auto arr = read_record<InputSetting>(
        R"([true,1,null,null,null,null,null,null,null,null,null,null,null,true,null,null,null,null,null,null,7])");
    ASSERT_TRUE(arr);
    EXPECT_EQ(arr->ondemand, true);
    EXPECT_EQ(arr->origin_port, 7u);

    // `cdn_origin` is named although many other fields are missing too, because the first missing
    // field is the one reported.
    EXPECT_NE(read_record<PlaybackSetting>(R"({"cross_domain":true})").error().find("`cdn_origin`"), std::string::npos);
    auto pb = read_record<PlaybackSetting>(R"({"cdn_origin":true,"cross_domain":true,"token_protect":true,
        "fmp4_merge":true,"max_segment_duration":0,"shared_key":"","white_ip_list":"","black_ip_list":"",
        "callback_url":"","protocol_rtmp":true,"protocol_rtsp":true,"protocol_flv":true,"protocol_hls":true})");
    // Must be fatal, since the next line reads `error()`, which is valid only on a failed result.
    ASSERT_FALSE(pb);
    EXPECT_NE(pb.error().find("`protocol_webrtc`"), std::string::npos);

    // The array order is path, enable, fmp4, max_segment_duration, max_days. The object on the
    // next line is refused because it lacks `fmp4`.
    EXPECT_TRUE(read_record<RecordSetting>(R"(["/p",true,false,1,2])"));
    EXPECT_FALSE(read_record<RecordSetting>(R"({"path":"","enable":true,"max_segment_duration":1,"max_days":2})"));
    EXPECT_TRUE(read_record<NvrSetting>(R"([false,0])"));
    // Nested records accept the array form as well, and both forms can be mixed in one body. Video
    // comes before audio here.
    EXPECT_TRUE(read_record<TranscodeSetting>(R"([true,["h265"],{"codec":"opus"}])"));
    // An empty `audio` object is refused because its `codec` is required, and the next line shows
    // that a bare text is not taken as the codec.
    EXPECT_FALSE(read_record<TranscodeSetting>(R"({"enable":true,"video":{"codec":"h264"},"audio":{}})"));
    EXPECT_FALSE(read_record<TranscodeSetting>(R"({"enable":true,"video":{"codec":"h264"},"audio":"aac"})"));
}

TEST(SettingWrites, FixedSectionsKeepTheirKeyOrder) {
    // Positional initialization in field order: enable, video, audio. Swapping the two nested
    // records in the struct would still compile but exchange the codecs.
    TranscodeSetting t{true, {"h265"}, {"opus"}};
    // `enable` is missing from the stored section, so it is appended last even though it is the
    // first field. The unknown `bitrate` has to survive inside `audio`.
    auto doc = object_of(R"({"transcode":{"video":{"codec":"x"},"audio":{"bitrate":1,"codec":"y"}}})");
    ASSERT_TRUE(setting::apply_writes(doc, setting::kTranscode, zeri::cs::app::writes(t)));
    EXPECT_EQ(zeri::json::compact(doc),
              R"({"transcode":{"video":{"codec":"h265"},"audio":{"bitrate":1,"codec":"opus"},"enable":true}})");

    RecordSetting r{"/nvr", true, false, 10, 0};
    // Edits are confined to one section: the neighbour `a` and the foreign key `mine` stay, and
    // `path` is replaced in its old place.
    auto rec = object_of(R"({"a":1,"record":{"path":"old","mine":1}})");
    ASSERT_TRUE(setting::apply_writes(rec, setting::kRecord, zeri::cs::app::writes(r)));
    EXPECT_EQ(zeri::json::compact(rec),
              R"({"a":1,"record":{"path":"/nvr","mine":1,"enable":true,"fmp4":false,"max_segment_duration":10,"max_days":0}})");

    // A section that is a text cannot be written into, so the save reports failure through the
    // return value.
    auto bad = object_of(R"({"record":"x"})");
    EXPECT_FALSE(setting::apply_writes(bad, setting::kRecord, zeri::cs::app::writes(r)));
}

}  // namespace setting_test
