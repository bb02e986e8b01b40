// Starting one source's stream on the engine, against the recording fake engine; and the log masking.
#include "rs/stream/engine_start.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/json.h"
#include "engine/stream_group.h"
#include "support/fake_engine.h"
#include "unit/logger/log_fixture.h"
#include "util/mask_url.h"

// Named, not anonymous: the test files are compiled in batches.
namespace engine_start_test {

namespace asio = boost::asio;
using zeri::test::FakeEngine;
using zeri::test::FakeReply;

boost::json::object obj(std::string_view text) { return boost::json::parse(text).as_object(); }

unsigned start_now(const std::string& root, std::string_view app_doc, std::string_view source) {
    const zeri::core::Context context{.engine_root = root};
    asio::io_context io;
    auto result = asio::co_spawn(
        io, zeri::rs::stream::let_engine_start_stream(context, obj(app_doc), obj(source)), asio::use_future);
    io.run();
    return result.get();
}

class EngineStart : public zeri::logger::testing::LogDirTest {
protected:
    void SetUp() override {
        LogDirTest::SetUp();
        zeri::logger::init_log("info", logs());
    }
    std::string root() const { return engine_.base_url() + "/"; }
    // Lines of the stream start's log target, without the time and level.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (auto& l : zeri::logger::testing::lines_of(access())) {
            auto at = l.find(" - zeri::rs::stream::common - ");
            if (at == std::string::npos) continue;
            auto level_end = l.rfind(" - ", at - 1);
            out.push_back(l.substr(level_end + 3));
        }
        return out;
    }
    FakeEngine engine_;
};

constexpr const char* kApp =
    R"({"name":"my live","source_type":"RTSP_PULL","ingest":{"static":true,"transport":"udp"}})";
constexpr const char* kSource =
    R"({"stream_name":"cam1","url":"rtsp://admin:hunter2@10.0.0.9/ch1?token=abc&ch=1","packet_dump":true})";

TEST_F(EngineStart, PostsTheGroupAndLogsItMasked) {
    ASSERT_EQ(start_now(root(), kApp, kSource), 200u);
    auto reqs = engine_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/v1/applications/my%20live/streams");
    EXPECT_EQ(reqs[0].header("Content-type").value_or(""), "application/json");
    auto expected = zeri::engine::build_single_stream_group(obj(kApp), obj(kSource));
    ASSERT_TRUE(expected.has_value());
    // the engine gets the credentials unchanged
    EXPECT_EQ(reqs[0].body, zeri::json::compact(*expected));
    EXPECT_NE(reqs[0].body.find("rtsp://admin:hunter2@10.0.0.9/ch1?token=abc&ch=1"), std::string::npos);

    auto log = lines();
    ASSERT_EQ(log.size(), 2u);
    const std::string url = root() + "v1/applications/my%20live/streams";
    auto masked = zeri::json::compact(zeri::util::masked_for_log(*expected));
    EXPECT_NE(masked.find("rtsp://******@10.0.0.9/ch1?token=******&ch=1"), std::string::npos);
    EXPECT_EQ(log[0], "INFO - zeri::rs::stream::common - send request to Orvane Engine Server : post " + url);
    EXPECT_EQ(log[1], "INFO - zeri::rs::stream::common - " + masked);
    EXPECT_EQ(access().find("hunter2"), std::string::npos);
    EXPECT_EQ(access().find("abc"), std::string::npos);
}

TEST_F(EngineStart, EngineStatusIsHandedBack) {
    const std::string path = "/v1/applications/my%20live/streams";
    engine_.on("POST", path, FakeReply{.status = 404, .body = R"({"code":404,"message":"no app"})"});
    EXPECT_EQ(start_now(root(), kApp, kSource), 404u);
    engine_.on("POST", path, FakeReply{.status = 409, .body = "busy"});
    EXPECT_EQ(start_now(root(), kApp, kSource), 409u);
    auto log = lines();
    ASSERT_EQ(log.size(), 6u);
    EXPECT_EQ(log[2],
              R"(WARN - zeri::rs::stream::common - response from Orvane Engine Server, status code = 404, body = {"code":404,"message":"no app"})");
    EXPECT_EQ(log[5], "WARN - zeri::rs::stream::common - response from Orvane Engine Server, status code = 409, body = busy");
}

TEST_F(EngineStart, NoAnswerIs500WithOneErrorLine) {
    engine_.on("POST", "/v1/applications/my%20live/streams", FakeReply{.close_without_answer = true});
    EXPECT_EQ(start_now(root(), kApp, kSource), 500u);
    auto log = lines();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_TRUE(log[2].starts_with("ERROR - zeri::rs::stream::common - http request to Orvane Engine Server meet exception : "))
        << log[2];
}

TEST_F(EngineStart, UnusableInputSendsNothing) {
    struct Case {
        const char* app;
        const char* source;
    };
    const Case cases[] = {
        {R"({"source_type":"HLS_PULL"})", R"({"url":"u"})"},
        {R"({"name":"","source_type":"HLS_PULL"})", R"({"url":"u"})"},
        {R"({"name":"..","source_type":"HLS_PULL"})", R"({"url":"u"})"},
        {R"({"name":"a/b","source_type":"HLS_PULL"})", R"({"url":"u"})"},
        {R"({"name":5,"source_type":"HLS_PULL"})", R"({"url":"u"})"},
        {R"({"name":"live","source_type":["HLS_PULL"]})", R"({"url":"u"})"},
        {R"({"name":"live","source_type":"SRT_LISTENER"})", R"({"url":9000})"},
        {R"({"name":"live","source_type":"HLS_PULL","ingest":{"static":false,"connection":"x"}})", R"({"url":"u"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(start_now(root(), c.app, c.source), 500u) << c.app << " " << c.source;
    EXPECT_EQ(engine_.request_count(), 0u);
    auto log = lines();
    ASSERT_EQ(log.size(), std::size(cases));
    for (auto& l : log) EXPECT_TRUE(l.starts_with("ERROR - ")) << l;
}

TEST(MaskUrl, HidesUserinfoAndSecretQueryValues) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"rtsp://admin:pw@10.0.0.1:554/ch1", "rtsp://******@10.0.0.1:554/ch1"},
        {"rtmp://h/app/s?token=abc&x=1", "rtmp://h/app/s?token=******&x=1"},
        {"srt://0.0.0.0:9000?mode=listener&passphrase=secret1&latency=120",
         "srt://0.0.0.0:9000?mode=listener&passphrase=******&latency=120"},
        {"http://u@h/p?PassWord=a&pwd=b&key=c&secret=d&auth=e&keyframe=f#frag",
         "http://******@h/p?PassWord=******&pwd=******&key=******&secret=******&auth=******&keyframe=f#frag"},
        {"udp://239.1.1.1:5000", "udp://239.1.1.1:5000"},
        {"http://h/p?token=&token", "http://h/p?token=&token"},
        {"http://h/a@b?x=1", "http://h/a@b?x=1"},
        {"plain text", "plain text"},
        {"", ""},
        // a URL sent as a query value: decoded, masked as a URL, written back encoded
        {"/v1/apps/a1/streams?source_url=rtsp%3A%2F%2Fuser%3As3cretPW%40host%2Fx%3Ftoken%3Dtk9999&page=1",
         "/v1/apps/a1/streams?source_url=rtsp%3A%2F%2F******%40host%2Fx%3Ftoken%3D******&page=1"},
        {"http://h/p?next=%2Fq%3Fpwd%3Dsecret", "http://h/p?next=%2Fq%3Fpwd%3D******"},
        {"http://h/p?u=rtmp://a:b@h/x", "http://h/p?u=rtmp%3A%2F%2F******%40h%2Fx"},
        // a key name encoded, and a value with nothing to hide kept as it was sent
        {"http://h/p?pass%77ord=x&name=a%20b%2Fc", "http://h/p?pass%77ord=******&name=a%20b%2Fc"},
        {"http://h/p?u=rtsp%3A%2F%2Fhost%2Fx", "http://h/p?u=rtsp%3A%2F%2Fhost%2Fx"},
    };
    for (const auto& c : cases) EXPECT_EQ(zeri::util::mask_url(c.in), c.out) << c.in;
}

TEST(MaskUrl, MaskedForLogWalksTheDocument) {
    auto v = boost::json::parse(
        R"({"list":[{"url":"srt://h:1?passphrase=p1","passphrase":"p2","Token":7,"key":{"k":"rtmp://u:p@h/a"}}],"n":1})");
    EXPECT_EQ(zeri::json::compact(zeri::util::masked_for_log(v)),
              R"({"list":[{"url":"srt://h:1?passphrase=******","passphrase":"******","Token":"******","key":{"k":"rtmp://******@h/a"}}],"n":1})");
}

}  // namespace engine_start_test
