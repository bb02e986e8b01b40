// The typed records of a video-on-demand application's settings and of a file's key document.
#include "common/vod_conf.h"

#include <gtest/gtest.h>

#include "core/json.h"

// Named, not anonymous: the test files are compiled in batches.
namespace vod_conf_test {

using zeri::common::read_aes_key;
using zeri::common::read_vod_app_conf;

// Keys stand in the order the writer emits them and there are no blanks, because the round-trip
// test pastes this literal into the text it expects. Reordering a key or adding a blank here would
// break that comparison though reading would still work.
constexpr const char* kHls = R"({"segment_duration":10000,"cross_domain":true,"cdn_origin":false,"version":3})";
constexpr const char* kSecurity =
    R"({"ip_white_list":"1.2.3.4","ip_black_list":"","token_protect":true,"shared_key":"k","callback_url":""})";

// Doubled braces are fmt's way to print one, so just the two bare `{}` take `hls` and `security`,
// whose own braces are plain data. `app_type`, `source_type`, `extra` and `ts` are keys the record
// does not keep, so a successful read of this text also shows that they are skipped.
std::string doc(std::string_view hls = kHls, std::string_view security = kSecurity) {
    return fmt::format(
        R"({{"app_type":"vod","source_type":"FILE","created":"20240102030405","extra":{{"deep":[1,{{"x":null}}]}},)"
        R"("storage_dir":"/data/vod","hls":{},"ts":{{"scan_interval":60}},"security":{}}})",
        hls, security);
}

TEST(VodAppConfRecord, ReadsTheFourSectionsAndWritesThemBackAlone) {
    auto conf = read_vod_app_conf(doc());
    ASSERT_TRUE(conf) << conf.error();
    EXPECT_EQ(conf->created, "20240102030405");
    EXPECT_EQ(conf->storage_dir, "/data/vod");
    EXPECT_EQ(conf->hls.segment_duration, 10000u);
    EXPECT_TRUE(conf->hls.cross_domain);
    EXPECT_FALSE(conf->hls.cdn_origin);
    EXPECT_EQ(conf->hls.version, 3);
    EXPECT_EQ(conf->security.ip_white_list, "1.2.3.4");
    EXPECT_TRUE(conf->security.token_protect);
    // Pasting the input sections back also covers the security members that have no check of their
    // own above, `ip_black_list` and `callback_url`.
    EXPECT_EQ(conf->security.shared_key, "k");
    // no `ts`, `app_type` or anything unlisted; every key in field order
    EXPECT_EQ(zeri::json::compact(zeri::common::write_vod_app_conf(*conf)),
              std::string(R"({"created":"20240102030405","storage_dir":"/data/vod","hls":)") + kHls +
                  R"(,"security":)" + kSecurity + "}");
    // the parsed value reads the same as the text
    auto from_value = read_vod_app_conf(boost::json::parse(doc()));
    ASSERT_TRUE(from_value);
    EXPECT_EQ(zeri::json::compact(zeri::common::write_vod_app_conf(*from_value)),
              zeri::json::compact(zeri::common::write_vod_app_conf(*conf)));
    // the widest numbers of their fields
    auto widest = read_vod_app_conf(
        doc(R"({"segment_duration":4294967295,"cross_domain":true,"cdn_origin":false,"version":255})"));
    // 4294967295 is 2^32 - 1 and 255 is 2^8 - 1. The refusals below try one more of each,
    // 4294967296 and 256, so the two tests together fix both upper ends.
    ASSERT_TRUE(widest) << widest.error();
    EXPECT_EQ(widest->hls.segment_duration, 4294967295u);
    EXPECT_EQ(widest->hls.version, 255);
}

TEST(VodAppConfRecord, RefusalsNameWhatIsWrong) {
    struct Case {
        std::string text;
        const char* error_part;
    };
    // Where several things are wrong, the one met first is named: with `hls` holding just
    // `version` and `security` empty, the error must name `segment_duration` of `hls`.
    const Case cases[] = {
        {doc(R"({"segment_duration":10000,"cross_domain":true,"cdn_origin":false})"), "missing field `version`"},
        // the first missing one in field order; a section is read where it stands
        {R"({"storage_dir":"d","other":1})", "missing field `created`"},
        {R"({"created":"","storage_dir":"d","hls":{"version":3},"security":{}})", "missing field `segment_duration`"},
        {R"({"created":"","storage_dir":"d","hls":{"segment_duration":1,"cross_domain":true,"cdn_origin":false,)"
         R"("version":3}})",
         "missing field `security`"},
        {doc(R"({"segment_duration":1,"cross_domain":true,"cdn_origin":"false","version":3})"), "expected a boolean"},
        {doc(R"({"segment_duration":-1,"cross_domain":true,"cdn_origin":false,"version":3})"), "expected u32"},
        {doc(R"({"segment_duration":10.0,"cross_domain":true,"cdn_origin":false,"version":3})"), "expected u32"},
        {doc(R"({"segment_duration":4294967296,"cross_domain":true,"cdn_origin":false,"version":3})"), "expected u32"},
        {doc(R"({"segment_duration":1,"cross_domain":true,"cdn_origin":false,"version":256})"), "expected u8"},
        {doc(kHls, R"({"ip_white_list":"","ip_black_list":"","token_protect":false,"shared_key":1,"callback_url":""})"),
         "expected a string"},
        {doc(kHls, R"({"ip_white_list":"","ip_black_list":"","token_protect":false,"shared_key":"","callback_url":"",)"
                   R"("shared_key":""})"),
         "shared_key"},
        // twice also where nothing is read
        {R"({"ts":1,"ts":2,"created":""})", "ts"},
        {"[]", "expected an object"},
        {"not json", ""},
        {doc() + "x", ""},
    };
    for (const auto& c : cases) {
        auto conf = read_vod_app_conf(c.text);
        ASSERT_FALSE(conf) << c.text;
        // A part of the message is enough, so the wording around it may change while the field or
        // type it names may not.
        EXPECT_NE(conf.error().find(c.error_part), std::string::npos) << c.text << " -> " << conf.error();
    }
}

TEST(AesKeyRecord, BothKeysInAnyOrderOrNoKeyAtAll) {
    // The second text turns the order round and puts an unknown member between the two, which must
    // not disturb either.
    for (const char* text : {R"({"key":"00112233445566778899aabbccddeeff","url":"http://k/1"})",
                             R"({"url":"http://k/1","other":[1],"key":"00112233445566778899aabbccddeeff"})"}) {
        auto key = read_aes_key(text);
        ASSERT_TRUE(key) << text;
        EXPECT_EQ(key->key, "00112233445566778899aabbccddeeff");
        EXPECT_EQ(key->url, "http://k/1");
    }
    // In turn: no `url`, no `key`, `url` twice, a number for `key`, no text, and an array, which
    // is not taken as the two members by position.
    for (const char* text : {R"({"key":"00"})", R"({"url":"u"})", R"({"key":"a","url":"u","url":"v"})",
                             R"({"key":1,"url":"u"})", "", "[\"a\",\"b\"]"})
        EXPECT_FALSE(read_aes_key(text)) << text;
}

}  // namespace vod_conf_test
