// The engine's publish and playback callbacks against the real binary, with a fake user backend.
#include <gtest/gtest.h>


#include <boost/json.hpp>
#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_engine.h"
#include "support/orvane_fixture.h"
#include "support/md5.h"

// Named, not anonymous: the test files are compiled in batches.
namespace cs_callbacks_test {

using zeri::test::FakeEngine;
using zeri::test::FakeReply;
using zeri::test::Orvane;

// Sends publish and playback requests to one server whose application documents name a fake
// backend, and compares the reply, the log and what the backend heard. The server and the backend
// are built together on first use and reached through fx(), so the tests share the backend's list
// of requests and one growing log. A test that counts requests therefore clears or measures the
// list first, and a test that changes or removes an application has a document set aside for it.
// The tables of cases are built before that pair exists and hold nothing that depends on its
// ports.
constexpr const char* kSecret = "k3y-never-logged";

// Whole seconds of the system clock, because the expiry in a token has to mean the same moment in
// the test and in the server process; a steady clock has no epoch the two could share.
std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Writes lower-case hexadecimal without a prefix, so 255 gives ff. A negative time gets the sign
// in front of the digits of its magnitude, so -255 gives -ff.
std::string hex_time(std::int64_t t) { return t < 0 ? fmt::format("-{:x}", -t) : fmt::format("{:x}", t); }

using zeri::test::message;

// An application document: its type, then `ingest` and `playback` security and extra sections.
std::string app_doc(std::string_view source_type, std::string_view ingest_security = "{}",
                    std::string_view playback = R"({"security":{}})", std::string_view extra = "") {
    // The pieces go in as raw JSON. The ingest argument is just the security object, while
    // playback is the whole section. The extra members come without a leading comma, which is
    // added here only when there are some; otherwise the document would end in a stray comma and
    // not parse.
    return fmt::format(R"({{"app_type":"live","source_type":"{}","ingest":{{"gop":true,"security":{}}},"playback":{}{}}})",
                       source_type, ingest_security, playback, extra.empty() ? "" : fmt::format(",{}", extra));
}

// Adds the braces and nothing else, so the commas between members are up to the caller. That is
// why the lists below end in a comma where a callback member follows.
std::string security(std::string_view fields) { return fmt::format("{{{}}}", fields); }

// The order of the members carries weight. The backend and the closed port come first, because
// their addresses are written into the documents before the server is built from them. Destruction
// runs the other way, so the server goes before the backend it may still be calling.
struct Fixture {
    FakeEngine backend;
    // A port that was free when asked for and that nothing here listens on, for the document whose
    // callback cannot connect.
    std::uint16_t closed_port = 0;
    std::unique_ptr<Orvane> orvane;

    Fixture() {
        backend.on("POST", "/allow", FakeReply{.status = 204, .body = ""});
        backend.on("POST", "/deny403", FakeReply{.status = 403});
        backend.on("POST", "/deny500", FakeReply{.status = 500});
        backend.on("POST", "/close", FakeReply{.close_without_answer = true});
        // The delay has to stay longer than the server waits for the backend, because the test of
        // the silent backend expects the server to give up first.
        backend.on("POST", "/never", FakeReply{.delay = std::chrono::milliseconds(4500)});
        // Must lie between two limits: long enough for a test to change or remove the application
        // while a request is held, and short enough for the 204 to arrive before the server gives
        // up waiting.
        backend.on("POST", "/slow", FakeReply{.status = 204, .body = "", .delay = std::chrono::milliseconds(1500)});
        closed_port = zeri::test::free_tcp_port();
        // Yields one member without braces or a comma, so it can stand alone in security() or be
        // appended to other members.
        const auto cb = [&](std::string_view path) {
            return fmt::format(R"("callback_url":"{}{}")", backend.base_url(), path);
        };
        // The switch is the boolean true here. The document tokentext holds the same switch as
        // text, and there it turns nothing on.
        const std::string tokened = security(fmt::format(R"("token_protect":true,"shared_key":"{}")", kSecret));
        // Pairs of application name and document. Each document differs from the plain one in the
        // point its cases are about, so a refusal can be traced to that point.
        std::vector<std::pair<std::string, std::string>> files = {
            {"push", app_doc("RTMP_PUSH")},
            {"gb", app_doc("GB28181")},
            {"rtc", app_doc("WEBRTC")},
            {"rtsppush", app_doc("RTSP_PUSH")},
            {"pull", R"({"app_type":"live","source_type":"RTMP_PULL","ingest":{"static":true}})"},
            {"edge", R"({"app_type":"live","source_type":"EDGE","ingest":{"origin":{"host":"10.1.1.1"}}})"},
            {"notype", R"({"app_type":"live"})"},
            // the backend must not hear of a publisher that the address lists refuse
            {"listed", app_doc("RTMP_PUSH",
                               security(R"("white_ip_list":"10.0.*.*, 1.2.3.4","black_ip_list":"10.0.0.9",)"
                                        R"("token_protect":true,"shared_key":"x",)" + cb("/listed")),
                               R"({"security":{"white_ip_list":"","black_ip_list":"6.6.6.*",)" + cb("/listed") + "}}")},
            {"token", app_doc("RTMP_PUSH", tokened, R"({"security":)" + tokened + "}")},
            {"tokentext", app_doc("RTMP_PUSH", security(R"("token_protect":"true","shared_key":"k")"),
                                  R"({"security":{"token_protect":"true","shared_key":"k"}})")},
            {"nokey", app_doc("RTMP_PUSH", security(R"("token_protect":true,"shared_key":"")"),
                              R"({"security":{"token_protect":true}})")},
            {"cballow", app_doc("RTMP_PUSH", security(cb("/allow")), R"({"security":{)" + cb("/allow") + "}}")},
            {"cb403", app_doc("RTMP_PUSH", security(cb("/deny403")), R"({"security":{)" + cb("/deny403") + "}}")},
            {"cb500", app_doc("RTMP_PUSH", security(cb("/deny500")), R"({"security":{)" + cb("/deny500") + "}}")},
            {"cbclose", app_doc("RTMP_PUSH", security(cb("/close")), R"({"security":{)" + cb("/close") + "}}")},
            {"cbrefused",
             app_doc("RTMP_PUSH", security(fmt::format(R"("callback_url":"http://127.0.0.1:{}/cb")", closed_port)))},
            {"cbbadurl", app_doc("RTMP_PUSH", security(R"("callback_url":"not a url")"))},
            {"cbnever", app_doc("RTMP_PUSH", security(cb("/never")))},
            {"cbempty", app_doc("RTMP_PUSH", security(R"("callback_url":"")"))},
            {"cbbody", app_doc("RTMP_PUSH", security(cb("/body")), R"({"security":{)" + cb("/body") + "}}")},
            // edited through the settings routes while the callbacks run
            {"edited", app_doc("RTMP_PUSH")},
            {"sourced", R"({"app_type":"live","source_type":"RTSP_PULL","ingest":{"static":false}})"},
            // changed and removed while a request waits for the backend
            {"heldpush", app_doc("RTMP_PUSH", security(cb("/slow")))},
            {"heldplay", app_doc("RTMP_PUSH", "{}", R"({"security":{)" + cb("/slow") + "}}")},
            // playback switches
            {"hlsoff", app_doc("RTMP_PUSH", "{}", R"({"hls":{"enable":false},"flv":{"enable":"false"}})")},
            {"nvroff", app_doc("RTMP_PUSH", "{}", R"({"hls":{"enable":true}})", R"("nvr":{"enable":false})")},
            {"rtsp", R"({"app_type":"live","source_type":"RTSP_PULL","ingest":{"static":false}})"},
            {"fwd", app_doc("RTMP_PUSH", "{}", R"({"security":{}})",
                            R"("forward":{"connection":{"connect_timeout":2000}},"transcode":{"enable":true,"audio":{"codec":"pass"},"video":{"codec":"pass"}})")},
        };
        // Turns the short names into paths below the working directory: push becomes
        // conf/push/application.json.
        std::vector<std::pair<std::string, std::string>> laid;
        for (auto& [app, doc] : files) laid.emplace_back("conf/" + app + "/application.json", doc);
        // Sources and forward targets are files beside the document. The name of this one, without
        // its ending, is the stream the playback test asks for.
        laid.emplace_back("conf/rtsp/source/cam1.stream", R"({"url":"rtsp://10.0.0.7/ch1"})");
        // One target is for the stream s1, the next for another stream, so the reply to a
        // publisher of s1 has to pick the first and leave out the second.
        laid.emplace_back("conf/fwd/forward/f1.target",
                          R"({"app_name":"fwd","stream_name":"s1","protocol":"RTMP","url":"rtmp://h/a/s1"})");
        laid.emplace_back("conf/fwd/forward/f2.target",
                          R"({"app_name":"fwd","stream_name":"other","protocol":"RTMP","url":"rtmp://h/a/o"})");
        // The templates are switched off, as no test in this group creates an application; the
        // documents above are the ones it works with.
        orvane = std::make_unique<Orvane>(zeri::test::OrvaneOptions{.templates = false, .edit = {}, .files = laid});
    }
};

// A static inside a function is built by the first test that asks for it and lives until the
// program exits. The functions that make the cases run while tests are being registered and do not
// call this, so listing the tests starts no server.
Fixture& fx() {
    static Fixture f;
    return f;
}

// The stream is fixed at s1, the name the tokens in the cases are computed for. An empty type or
// args leaves the key out instead of sending an empty text, so the cases without a type really
// send none. The args go in as raw JSON.
std::string push_body(std::string_view app, std::string_view type, std::string_view ip = "10.0.0.1",
                      std::string_view args = "") {
    return fmt::format(R"({{"app":"{}","stream":"s1","remote_ip":"{}"{}{}}})", app, ip,
                       type.empty() ? "" : fmt::format(R"(,"type":"{}")", type),
                       args.empty() ? "" : fmt::format(R"(,"args":{})", args));
}

// Polls, since a line may reach the file after the reply has reached the test. The search covers
// the whole log, earlier tests included, so where it matters which request wrote a line, the text
// should hold something particular to that request, such as its remote address.
bool logged(std::string_view line) {
    return zeri::test::eventually(
        [&] { return fx().orvane->read("logs/zeri-access.log").find(line) != std::string::npos; });
}

struct Case {
    // Shown in failure messages through PrintTo. It may hold spaces and punctuation because the
    // test's own name is made from the index.
    const char* name;
    const char* route;  // on_input_push or on_output_playback
    std::string body;
    long status;
    std::string reply;        // exact; "" for 200 replies checked elsewhere
    std::string log = {};     // expected in the log
    // Null leaves the backend unchecked, which differs from "-".
    const char* backend = nullptr;  // backend path that must have heard the request (or "-" none)
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Callbacks : public ::testing::TestWithParam<Case> {};

TEST_P(Callbacks, DecideInOrder) {
    const auto& c = GetParam();
    auto& f = fx();
    // The backend's list keeps growing from case to case, so whether this request was passed on
    // can be told only by comparing with the count before it.
    const auto before = f.backend.requests().size();
    auto r = f.orvane->cs("POST", fmt::format("/v1/cs/{}", c.route), c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    // Without an exact text, a 200 must at least open with the data envelope. For another status
    // the body goes unchecked, which is how the malformed bodies with status 400 are treated.
    if (!c.reply.empty()) {
        EXPECT_EQ(r.body, c.reply);
    } else if (c.status == 200) {
        EXPECT_TRUE(r.body.starts_with(R"({"code":200,"data":{)")) << r.body;
    }
    if (!c.log.empty()) {
        EXPECT_TRUE(logged(c.log)) << c.log;
    }
    if (c.backend) {
        const auto seen = f.backend.requests();
        // Wrapped in a string_view so that the characters are compared; two plain pointers would
        // be compared by address.
        if (std::string_view(c.backend) == "-") EXPECT_EQ(seen.size(), before);
        else {
            ASSERT_GT(seen.size(), before);
            // The cases run one at a time, so the last request the backend saw belongs to this
            // case.
            EXPECT_EQ(seen.back().path, c.backend);
        }
    }
}

// Joined directly to the text of a case, so a match proves the level and the source of the line as
// well as its wording.
constexpr const char* kPushLog = "WARN - zeri::cs::server::input_push - ";
constexpr const char* kPlayLog = "WARN - zeri::cs::server::output_playback - ";

std::vector<Case> push_cases() {
    // Fills in the route and puts kPushLog before the expected log text. Two kinds are left as
    // they are: an empty text, which means the log is not checked, and one that begins with ERROR,
    // which carries its own level and source.
    const auto p = [](const char* name, std::string body, long status, std::string reply, std::string log = {},
                      const char* backend = nullptr) {
        return Case{name, "on_input_push", std::move(body), status, std::move(reply),
                    log.empty() || log.starts_with("ERROR") ? log : kPushLog + log, backend};
    };
    // An hour ahead, because the cases are built when the tests are registered and the token must
    // still be good when its turn comes.
    const std::string future = hex_time(now_seconds() + 3600);
    // The token is the MD5 of the shared key, the application, the stream and the expiry, joined
    // without separators. The word token in the middle is the name of the application, not a fixed
    // part.
    const std::string token = zeri::test::md5_hex(std::string(kSecret) + "token" + "s1" + future);
    // The cases follow the checks in their order: the application, whether it takes publishers,
    // the protocol word, the address lists, the token, the backend. The document listed has rules
    // of the last three kinds at once, so its answer tells how far a request came. An address on
    // both of its lists gets the token's refusal, which means that the white list won, and "-"
    // shows the backend was not asked. A 204 admits; a 403, a 500, a closed or refused connection
    // and an unusable URL all end in the same refusal.
    return {
        p("accepted", push_body("push", "RTMPPUSH"), 200, ""),
        p("lower-case word", push_body("push", "rtmppush"), 200, ""),
        p("app name differs in case", push_body("Push", "RTMPPUSH"), 404, message(404, "the app is not exist!"),
          "a stream is tried to push into an application : Push , but the application isn't exist at all!"),
        p("pulled application", push_body("pull", "RTMPPUSH"), 500,
          message(500, "It is not allowed to push stream to this application!")),
        p("edge application", push_body("edge", "RTMPPUSH"), 500,
          message(500, "It is not allowed to push stream to this application!")),
        p("no source type", push_body("notype", "RTMPPUSH"), 500,
          message(500, "It is not allowed to push stream to this application!")),
        p("rtmp without type", push_body("push", ""), 500,
          message(500, "This application is only for the protocol 'RTMPPUSH' !")),
        p("gb28181 takes RTMPPUSH", push_body("gb", "RTMPPUSH"), 200, ""),
        p("gb28181 refuses its own word", push_body("gb", "G28181PUSH"), 500,
          message(500, "This application is only for the protocol 'G28181PUSH' !")),
        p("webrtc mixed case", push_body("rtc", "WebRtcPush"), 200, ""),
        p("webrtc refuses rtmp", push_body("rtc", "RTMPPUSH"), 500,
          message(500, "This application is only for the protocol 'WEBRTCPUSH' !")),
        p("rtsp push takes any word", push_body("rtsppush", ""), 200, ""),
        // address lists come before the token and the callback
        // every "*" of a white-list entry stands for one part; the token then refuses
        p("white list wildcards", push_body("listed", "RTMPPUSH", "10.0.3.4"), 401,
          message(401, "Security Token Authentication Fail!"), {}, "-"),
        p("white list over black list", push_body("listed", "RTMPPUSH", "10.0.0.9"), 401,
          message(401, "Security Token Authentication Fail!"), {}, "-"),
        p("not on the white list", push_body("listed", "RTMPPUSH", "10.1.0.1"), 401,
          message(401, "remote ip address was blocked!"), "remote ip address was blocked : 10.1.0.1", "-"),
        p("listed, then token refused", push_body("listed", "RTMPPUSH", "1.2.3.4"), 401,
          message(401, "Security Token Authentication Fail!"), "Security Token Authentication Fail!", "-"),
        p("token without args", push_body("token", "RTMPPUSH"), 401,
          message(401, "Security Token Authentication Fail!"), "Security Token Authentication Fail!"),
        p("valid token", push_body("token", "RTMPPUSH", "10.0.0.1",
                                   fmt::format(R"({{"dararSecurityToken":"{}","dararExpiredTime":"{}"}})", token, future)),
          200, ""),
        p("token_protect as text checks nothing", push_body("tokentext", "RTMPPUSH"), 200, ""),
        p("protected without a key", push_body("nokey", "RTMPPUSH"), 401,
          message(401, "Security Token Authentication Fail!"),
          "ERROR - zeri::cs::server::input_push - token protection of the application : nokey has no shared key"),
        p("callback 204", push_body("cballow", "RTMPPUSH"), 200, "", {}, "/allow"),
        p("callback 403", push_body("cb403", "RTMPPUSH"), 401,
          message(401, "the push request was rejected by user backend system!"),
          "the push request was rejected by user backend system!", "/deny403"),
        p("callback 500", push_body("cb500", "RTMPPUSH"), 401,
          message(401, "the push request was rejected by user backend system!"), {}, "/deny500"),
        p("callback closes", push_body("cbclose", "RTMPPUSH"), 401,
          message(401, "the push request was rejected by user backend system!"),
          "the user backend system gave no answer about the push request of 10.0.0.1", "/close"),
        p("callback refused", push_body("cbrefused", "RTMPPUSH"), 401,
          message(401, "the push request was rejected by user backend system!")),
        p("callback url unusable", push_body("cbbadurl", "RTMPPUSH"), 401,
          message(401, "the push request was rejected by user backend system!")),
        p("empty callback url", push_body("cbempty", "RTMPPUSH"), 200, "", {}, "-"),
        p("body not json", "app=push", 400, ""),
        p("app of the wrong type", R"({"app":1,"stream":"s1","remote_ip":"1.1.1.1"})", 400, ""),
        p("type of the wrong type", R"({"app":"push","stream":"s1","remote_ip":"1.1.1.1","type":{}})", 400, ""),
        p("stream missing", R"({"app":"push","remote_ip":"1.1.1.1"})", 400, ""),
        p("member given twice", R"({"app":"push","app":"push","stream":"s","remote_ip":"1.1.1.1"})", 400, ""),
        p("null type and args", R"({"app":"rtsppush","stream":"s1","remote_ip":"1.1.1.1","type":null,"args":null})",
          200, ""),
    };
}

// Tests are named by their index because the names of the cases hold spaces and punctuation, which
// GoogleTest does not accept. A new case in the middle therefore shifts the names of those after
// it.
INSTANTIATE_TEST_SUITE_P(Push, Callbacks, ::testing::ValuesIn(push_cases()),
                         [](const auto& p) { return fmt::format("p{}", p.index); });

// Both routes take the same members, so the bodies differ just in the words used for the type.
std::string play_body(std::string_view app, std::string_view type, std::string_view ip = "10.0.0.1",
                      std::string_view args = "") {
    return push_body(app, type, ip, args);
}

std::vector<Case> play_cases() {
    // Follows the same rule for the log text as its counterpart in push_cases(), with the route
    // and the prefix of playback.
    const auto p = [](const char* name, std::string body, long status, std::string reply, std::string log = {},
                      const char* backend = nullptr) {
        return Case{name, "on_output_playback", std::move(body), status, std::move(reply),
                    log.empty() || log.starts_with("ERROR") ? log : kPlayLog + log, backend};
    };
    const std::string future = hex_time(now_seconds() + 3600);
    // Already over when the request is sent. The token of that case is computed for this very
    // expiry, so the time is the sole ground left for the refusal.
    const std::string past = hex_time(now_seconds() - 100);
    // Sends both values as JSON strings, the expiry in hexadecimal text and not as a number.
    const auto args = [](const std::string& token, const std::string& expiry) {
        return fmt::format(R"({{"dararSecurityToken":"{}","dararExpiredTime":"{}"}})", token, expiry);
    };
    // The digest is taken over the expiry in lower case. The case with the upper-case expiry sends
    // capitals along with this token, so it passes only if the server lowers the letters before it
    // hashes.
    const auto token_for = [](const std::string& expiry_lower) {
        return zeri::test::md5_hex(std::string(kSecret) + "token" + "s1" + expiry_lower);
    };
    std::string upper_future = future;
    // The cast to unsigned char comes first because toupper is undefined for a negative value
    // other than EOF.
    for (auto& ch : upper_future) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The same digest in capitals. The case that sends it expects a refusal, so the token itself
    // is compared with regard to case, unlike the expiry.
    std::string upper_token = token_for(future);
    for (auto& ch : upper_token) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The answer when there is nothing to pull for the player; the player is admitted all the
    // same.
    const std::string kNone = R"({"code":200,"data":{"sources":[],"allow_not_exist_stream":false}})";
    // Differs from the answer above in the last flag alone: a shifted playback is allowed for a
    // stream that does not exist at the moment.
    const std::string kShift = R"({"code":200,"data":{"sources":[],"allow_not_exist_stream":true}})";
    // One answer serves for a token that is expired, in capitals, malformed or missing. The cases
    // that check the log send different remote addresses, which tell their lines apart.
    const std::string refused = message(401, "Security Token Authentication Fail!");
    // A protocol that is known but switched off answers 401, while an unknown or missing word
    // answers 500. A switch counts as off only if it is the boolean false, so the text "false" and
    // an absent switch both leave the protocol on. The expiry 0x10 comes with a digest that fits
    // it, so the refusal is about its form. The edge application builds its source from the origin
    // host, port 1935, its own name and the stream; for the FLV protocol the same application has
    // nothing to pull.
    return {
        p("no such app", play_body("nope", "RTMPPLAY"), 404, message(404, "the app is not exist!")),
        p("hls off, lower case", play_body("hlsoff", "hlsplay"), 401,
          message(401, "the playback protocol is not supported")),
        p("flv switch not boolean", play_body("hlsoff", "HTTPFLVPLAY"), 200, kNone),
        p("switch absent", play_body("push", "hlsplay"), 200, kNone),
        p("no type", play_body("push", ""), 500, message(500, "the playback protocol is not supported"),
          "playback protocol is invalid : \n"),
        p("unknown word", play_body("push", "rtspPlay"), 500, message(500, "the playback protocol is not supported"),
          "playback protocol is invalid : rtspPlay\n"),
        p("shift without nvr", play_body("nvroff", "SHIFTPLAY"), 401,
          message(401, "the playback protocol is not supported")),
        p("shift on a push app", play_body("push", "SHIFTPLAY"), 200, kShift),
        p("black list wildcard", play_body("listed", "RTMPPLAY", "6.6.6.1"), 401,
          message(401, "remote ip address was blocked!"), "remote ip address was blocked : 6.6.6.1", "-"),
        p("not black listed", play_body("listed", "RTMPPLAY", "6.6.7.1"), 200, kNone, {}, "/listed"),
        p("valid token", play_body("token", "RTMPPLAY", "10.0.0.1", args(token_for(future), future)), 200, kNone),
        p("upper-case expiry", play_body("token", "RTMPPLAY", "10.0.0.1", args(token_for(future), upper_future)), 200,
          kNone),
        p("expired", play_body("token", "RTMPPLAY", "10.0.0.2", args(token_for(past), past)), 401, refused,
          "Security Token Authentication Fail! remote ip = 10.0.0.2"),
        p("upper-case token", play_body("token", "RTMPPLAY", "10.0.0.3", args(upper_token, future)), 401, refused,
          "Security Token Authentication Fail! remote ip = 10.0.0.3"),
        p("expiry not hexadecimal", play_body("token", "RTMPPLAY", "10.0.0.4", args(token_for("0x10"), "0x10")), 401,
          refused, "Security Token Authentication Fail! remote ip = 10.0.0.4"),
        p("no token", play_body("token", "RTMPPLAY"), 401, refused),
        p("protected without a key", play_body("nokey", "RTMPPLAY"), 401, refused,
          "ERROR - zeri::cs::server::output_playback - token protection of the application : nokey has no shared key"),
        p("callback 204", play_body("cballow", "RTMPPLAY"), 200, kNone, {}, "/allow"),
        p("callback 403", play_body("cb403", "RTMPPLAY", "10.0.0.5"), 401,
          message(401, "the playback request was rejected by user backend system!"),
          "the playback request of 10.0.0.5 was rejected by user backend system!", "/deny403"),
        p("on demand without that source", play_body("rtsp", "RTMPPLAY"), 200, kNone),
        p("edge rtmp", play_body("edge", "RTMPPLAY"), 200,
          R"({"code":200,"data":{"sources":[{"app":"edge","gop":true,"connection":{"max_retries":0},)"
          R"("list":[{"stream":"s1","url":"rtmp://10.1.1.1:1935/edge/s1"}]}],"allow_not_exist_stream":true}})"),
        p("edge flv", play_body("edge", "HTTPFLVPLAY"), 200, kNone),
        p("body not json", "{", 400, ""),
    };
}

INSTANTIATE_TEST_SUITE_P(Play, Callbacks, ::testing::ValuesIn(play_cases()),
                         [](const auto& p) { return fmt::format("q{}", p.index); });

TEST(CallbacksReply, PublishSettingsOfTheDocument) {
    auto r = fx().orvane->cs("POST", "/v1/cs/on_input_push", push_body("fwd", "RTMPPUSH"));
    EXPECT_EQ(r.status, 200);
    // The document sets gop, the connection of its forwards and the transcoding. The other values,
    // such as the stream timeout of 4000, are filled in by the server, and the paths for
    // recordings and snapshots end in the application's name. The list of forwards holds f1 alone,
    // because f2 is for another stream.
    EXPECT_EQ(r.body,
              R"({"code":200,"data":{"gop":true,"stream_timeout":4000,"duplicate":"Replace",)"
              R"("hls":{"enable":true,"fmp4_merge":false,"session_enable":true,"max_segment_duration":4000,)"
              R"("max_segment_count":3,"min_segment_count":1,"name_10s":false,"print_seg":false},)"
              R"("record":{"enable":false,"enable_fmp4":false,"path":"/usr/local/nvr/fwd","max_segment_duration":10000},)"
              R"("snapshot":{"enable":false,"path":"/usr/local/snapshot/fwd","max_segment_duration":5000,"format":"snapshot.jpg"},)"
              R"("transcode":{"video":"pass","audio":"pass"},)"
              R"("forwards":[{"app":"fwd","connection":{"connect_timeout":2000},"list":[{"name":"f1","stream":"s1","url":"rtmp://h/a/s1"}]}]}})");
}

TEST(CallbacksReply, PlaybackPullsTheNamedSource) {
    // Written out in full because push_body() is fixed to the stream s1, and here the stream has
    // to match the name of the source file.
    auto body = R"({"app":"rtsp","stream":"cam1","remote_ip":"10.0.0.1","type":"RTMPPLAY"})";
    auto r = fx().orvane->cs("POST", "/v1/cs/on_output_playback", body);
    EXPECT_EQ(r.status, 200);
    // The transport appears as tcp although the source file does not name one.
    EXPECT_EQ(r.body, R"({"code":200,"data":{"sources":[{"app":"rtsp","gop":true,"connection":{"max_retries":0},)"
                      R"("transport":"tcp","list":[{"url":"rtsp://10.0.0.7/ch1","stream":"cam1","transport":"tcp"}]}],)"
                      R"("allow_not_exist_stream":true}})");
    // a stream without a source of that name
    r = fx().orvane->cs("POST", "/v1/cs/on_output_playback",
                        R"({"app":"rtsp","stream":"cam2","remote_ip":"10.0.0.1","type":"SHIFTPLAY"})");
    // The list is empty because there is no file for cam2, but the flag is still true, as the type
    // asks for a shifted playback.
    EXPECT_EQ(r.body, R"({"code":200,"data":{"sources":[],"allow_not_exist_stream":true}})");
}

TEST(CallbacksBackend, ReceivesTheQueryThenTheNames) {
    auto& f = fx();
    // Set before the first request for the application cbbody, the document that names this path.
    f.backend.on("POST", "/body", FakeReply{.status = 200});
    // Chosen to be awkward: appName clashes with a member the server adds itself, the token holds
    // a quote, an ampersand and an equals sign that must come through unharmed, and n shows that a
    // number stays a number.
    const std::string args = R"({"appName":"x","dararSecurityToken":"t\"&a=b","n":1})";
    for (const char* route : {"on_input_push", "on_output_playback"}) {
        // Emptied for each route, so the count of exactly one below refers to this request.
        f.backend.clear_requests();
        auto r = f.orvane->cs("POST", fmt::format("/v1/cs/{}", route),
                              fmt::format(R"({{"app":"cbbody","stream":"s1","remote_ip":"1.2.3.4","type":"RTMP{}","args":{}}})",
                                          std::string_view(route) == "on_input_push" ? "PUSH" : "PLAY", args));
        EXPECT_EQ(r.status, 200) << route << r.body;
        auto seen = f.backend.requests_to("POST", "/body");
        ASSERT_EQ(seen.size(), 1u) << route;
        // The server's own appName replaces the value from args but keeps its place at the front.
        // The other members follow as they were sent, and the stream and the client's address are
        // appended at the end. A publisher thus cannot pass itself off to the backend as belonging
        // to another application.
        EXPECT_EQ(seen[0].body,
                  R"({"appName":"cbbody","dararSecurityToken":"t\"&a=b","n":1,"streamName":"s1","clientIp":"1.2.3.4"})");
        EXPECT_EQ(seen[0].header("content-type").value_or(""), "application/json") << route;
    }
}

TEST(CallbacksBackend, SilentBackendRefusesAtTheDeadline) {
    auto& f = fx();
    // The backend would answer this path after 4500 milliseconds. The refusal has to come from the
    // server's own deadline, which is why the log line below speaks of no answer and not of a
    // rejection.
    auto r = f.orvane->cs("POST", "/v1/cs/on_input_push", push_body("cbnever", "RTMPPUSH", "10.0.0.8"));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, message(401, "the push request was rejected by user backend system!"));
    // No other test sends this remote address, so the line can only come from this request.
    EXPECT_TRUE(logged("the user backend system gave no answer about the push request of 10.0.0.8"));
}

// The callback itself logs nothing: an admitting 204 leaves no line, a refusal and a backend
// without an answer leave only the callback's own refusal warning.
TEST(CallbacksBackend, OnlyTheRefusalIsLogged) {
    auto& f = fx();
    // One request that is admitted, one that is rejected by status, and two that get no answer,
    // the last because nothing listens on the port.
    const std::pair<const char*, long> cases[] = {{"cballow", 200}, {"cb403", 401}, {"cbclose", 401}, {"cbrefused", 401}};
    for (const auto& [app, status] : cases)
        EXPECT_EQ(f.orvane->cs("POST", "/v1/cs/on_input_push", push_body(app, "RTMPPUSH", "10.0.0.9")).status, status)
            << app;
    // Waiting for a refusal first makes sure that lines of this test have reached the file;
    // otherwise the searches below might look at a log that is merely late.
    EXPECT_TRUE(logged("the user backend system gave no answer about the push request of 10.0.0.9"));
    const auto log = f.orvane->read("logs/zeri-access.log");
    // This and the next check go over the whole log, so they also hold for the requests of the
    // tests that ran before.
    EXPECT_EQ(log.find("User Backend System"), std::string::npos) << log;
    EXPECT_EQ(log.find("meet exception"), std::string::npos) << log;
}

// Waits for the reload, then asks again a few times: no worker may answer from what it kept of
// an older version.
void settles_on(const std::function<zeri::test::CurlResponse()>& ask, long status, const std::string& reply) {
    // The wait goes by the body alone. The status is checked in the repeats, where every answer
    // has to be right and not just one of them.
    EXPECT_TRUE(zeri::test::eventually([&] { return ask().body == reply; })) << reply;
    for (int i = 0; i < 6; ++i) {
        const auto r = ask();
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(r.body, reply);
    }
}

// Like play_body() but with a free choice of stream, for documents whose sources are named after
// their streams.
std::string play_of(std::string_view app, std::string_view stream, std::string_view type = "RTMPPLAY") {
    return fmt::format(R"({{"app":"{}","stream":"{}","remote_ip":"10.0.0.1","type":"{}"}})", app, stream, type);
}

// The callbacks keep what they read from a version of the document; a saved change is a new
// version, and from the first request that sees it on, every request goes by it.
TEST(CallbacksSettings, ASavedChangeGovernsTheNextRequests) {
    auto& f = fx();
    // The address and the args vary from call to call, because the steps below change first who
    // may publish and then what must be presented.
    const auto push = [&](std::string_view ip, std::string_view args = "") {
        return f.orvane->cs("POST", "/v1/cs/on_input_push", push_body("edited", "RTMPPUSH", ip, args));
    };
    const auto play = [&](std::string_view type) {
        return f.orvane->cs("POST", "/v1/cs/on_output_playback", play_body("edited", type, "10.0.0.1"));
    };
    // Saves one group of settings through its route. On failure the message shows the body that
    // was sent, since the calls differ in little else.
    const auto save = [&](std::string_view what, std::string_view body) {
        EXPECT_EQ(f.orvane->cs("POST", fmt::format("/v1/cs/apps/edited/{}/setting", what), std::string(body)).status,
                  200)
            << body;
    };
    // The calls below have their arguments fixed, as settles_on() takes a function without any.
    const auto push_from_1 = [&] { return push("10.0.0.1"); };
    const auto play_rtmp = [&] { return play("RTMPPLAY"); };
    const auto play_hls = [&] { return play("HLSPLAY"); };
    const std::string none = R"({"code":200,"data":{"sources":[],"allow_not_exist_stream":false}})";
    // Repeated so that the workers have read the first version and may have kept it. Without this,
    // a worker that went on using old settings might not be caught later.
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(push_from_1().status, 200);
        EXPECT_EQ(play_rtmp().body, none);
    }

    // The list names an address other than the usual one, so the usual publisher is blocked while
    // the listed one, asked next, gets in.
    save("input", R"({"gop":true,"stream_timeout":4000,"white_ip_list":"10.9.9.9"})");
    settles_on(push_from_1, 401, message(401, "remote ip address was blocked!"));
    EXPECT_EQ(push("10.9.9.9").status, 200);

    // The white list is emptied in the same step. Left in place, it would refuse the publisher
    // before the token is looked at, and the expected text would not appear.
    save("input", R"({"gop":true,"stream_timeout":4000,"white_ip_list":"","token_protect":true,"shared_key":"fresh"})");
    settles_on(push_from_1, 401, message(401, "Security Token Authentication Fail!"));
    // The refusal above came without a token. With one computed from the new key for this
    // application and stream, the same address must be admitted, which shows that the saved key is
    // the one in use.
    const std::string future = hex_time(now_seconds() + 3600);
    EXPECT_EQ(push("10.0.0.1", fmt::format(R"({{"dararSecurityToken":"{}","dararExpiredTime":"{}"}})",
                                           zeri::test::md5_hex("freshediteds1" + future), future))
                  .status,
              200);

    // Spells out the full set of members and varies just the black list and the RTMP switch, so
    // each save also takes back what the one before it changed.
    const auto playback = [](std::string_view black, bool rtmp) {
        return fmt::format(R"({{"cdn_origin":false,"cross_domain":true,"token_protect":false,"fmp4_merge":false,)"
                           R"("max_segment_duration":4000,"shared_key":"","white_ip_list":"","black_ip_list":"{}",)"
                           R"("callback_url":"","protocol_rtmp":{},"protocol_rtsp":true,"protocol_flv":true,)"
                           R"("protocol_hls":true,"protocol_webrtc":true}})",
                           black, rtmp);
    };
    save("playback", playback("10.0.0.*", true));
    settles_on(play_rtmp, 401, message(401, "remote ip address was blocked!"));
    // Clears the black list while switching RTMP off, so the refusal that follows can only be
    // about the protocol.
    save("playback", playback("", false));
    settles_on(play_rtmp, 401, message(401, "the playback protocol is not supported"));
    // HLS is still answered, so the switch saved above governs RTMP alone. It also shows that the
    // black list is really gone.
    settles_on(play_hls, 200, none);
}

// A source added or removed through the routes is what the next players are sent to pull.
TEST(CallbacksSettings, ASourceAddedOrRemovedGovernsTheNextPlayers) {
    auto& f = fx();
    const auto play = [&] { return f.orvane->cs("POST", "/v1/cs/on_output_playback", play_of("sourced", "cam9")); };
    const std::string none = R"({"code":200,"data":{"sources":[],"allow_not_exist_stream":false}})";
    // Asked before the source is added, so that the server has read a version without it and could
    // have kept that answer.
    EXPECT_EQ(play().body, none);
    EXPECT_EQ(f.orvane->cs("POST", "/v1/cs/apps/sourced/source", R"({"source_name":"cam9","source_url":"rtsp://10.0.0.9/x"})")
                  .body,
              message(200, "add new source success!"));
    // The wait ends when the reply carries the new source. Its stream is the source_name that was
    // posted, so a player of cam9 is sent to the URL saved under that name.
    settles_on(play, 200,
               R"({"code":200,"data":{"sources":[{"app":"sourced","gop":true,"connection":{"max_retries":0},)"
               R"("transport":"tcp","list":[{"url":"rtsp://10.0.0.9/x","stream":"cam9","transport":"tcp"}]}],)"
               R"("allow_not_exist_stream":true}})");
    EXPECT_EQ(f.orvane->cs("DELETE", "/v1/cs/apps/sourced/sources/cam9").status, 200);
    // After the removal the reply must go back to exactly what it was before the source was added.
    settles_on(play, 200, none);
}

// A request that waits for the user's backend answers from the version it began with, though the
// application is changed or removed meanwhile; the requests after it see the change.
TEST(CallbacksHeld, ARequestWaitingForTheBackendKeepsItsVersion) {
    auto& f = fx();
    const auto push = [&] {
        return f.orvane->cs("POST", "/v1/cs/on_input_push", push_body("heldpush", "RTMPPUSH"));
    };
    const auto play = [&] { return f.orvane->cs("POST", "/v1/cs/on_output_playback", play_of("heldplay", "s1")); };
    // Waits until at least n requests have reached the slow path since the list was last cleared.
    // From then on the server is known to be waiting for that answer.
    const auto backend_heard = [&](std::size_t n) {
        return zeri::test::eventually([&] { return f.backend.requests_to("POST", "/slow").size() >= n; });
    };
    f.backend.clear_requests();

    // Changed while held: the waiting publisher gets the settings it was admitted under.
    auto waiting_push = std::async(std::launch::async, push);
    // The change must not be sent before this holds. Until the backend has the request, the server
    // might not have read the document yet and would rightly answer from the new version.
    ASSERT_TRUE(backend_heard(1));
    // Two changes in one: the timeout marks the new version, and the emptied callback URL keeps
    // pushes that see that version from being held by the backend.
    EXPECT_EQ(f.orvane->cs("POST", "/v1/cs/apps/heldpush/input/setting",
                           R"({"gop":true,"stream_timeout":5000,"white_ip_list":"","callback_url":""})")
                  .status,
              200);
    // A push that still meets the old version is itself held by the slow path, so this loop may
    // take a few rounds. It ends once a reply shows the saved timeout.
    EXPECT_TRUE(zeri::test::eventually([&] { return push().body.find(R"("stream_timeout":5000)") != std::string::npos; }));
    const auto held_push = waiting_push.get();
    EXPECT_EQ(held_push.status, 200);
    // 4000 is what the server reports for a document without a timeout, and 5000 is what was
    // saved. The number therefore shows which version the held request was answered from.
    EXPECT_NE(held_push.body.find(R"("stream_timeout":4000)"), std::string::npos) << held_push.body;

    // Removed while held. The pushes above asked the backend too: only this request counts.
    f.backend.clear_requests();
    // Runs on its own thread, since the call blocks for as long as the backend holds the request
    // and the removal has to happen in that time.
    auto waiting_play = std::async(std::launch::async, play);
    ASSERT_TRUE(backend_heard(1));
    EXPECT_EQ(f.orvane->cs("DELETE", "/v1/cs/apps/heldplay").body, message(200, "delete app success!"));
    // New requests must find the application gone while the held one is still under way or has
    // just ended.
    EXPECT_TRUE(zeri::test::eventually([&] { return play().status == 404; }));
    const auto held_play = waiting_play.get();
    // Admitted although the application no longer exists by now: the request had read its document
    // before the removal.
    EXPECT_EQ(held_play.status, 200);
    EXPECT_EQ(held_play.body, R"({"code":200,"data":{"sources":[],"allow_not_exist_stream":false}})");
}

TEST(CallbacksLog, NeverNamesTheSharedKeyOrTheExpectedDigest) {
    auto& f = fx();
    const std::string future = hex_time(now_seconds() + 3600);
    // The token that would have been accepted. It is computed here only to show further down that
    // it does not appear in the logs.
    const std::string expected = zeri::test::md5_hex(std::string(kSecret) + "token" + "s1" + future);
    // A digest of the right length and alphabet but of another text, so the refusal comes from the
    // comparison and not from the form of the token.
    const std::string wrong = zeri::test::md5_hex("something else");
    auto r = f.orvane->cs("POST", "/v1/cs/on_output_playback",
                          play_body("token", "RTMPPLAY", "10.0.0.9",
                                    fmt::format(R"({{"dararSecurityToken":"{}","dararExpiredTime":"{}"}})", wrong,
                                                future)));
    EXPECT_EQ(r.status, 401);
    // the refusal names what was received and who sent it
    EXPECT_TRUE(logged(fmt::format("token no match! app = token , stream = s1 , darar_expired_time = {} , "
                                   "darar_security_token = {} , remote ip = 10.0.0.9",
                                   future, wrong)));
    // Read after the refusal line is known to be written, and from both files, so a leak into the
    // error log would be found too.
    const auto log = f.orvane->read("logs/zeri-access.log") + f.orvane->read("logs/zeri-error.log");
    // The search covers the logs from the start, including the requests that earlier tests made
    // with the same key.
    EXPECT_EQ(log.find(kSecret), std::string::npos);
    EXPECT_EQ(log.find(expected), std::string::npos);
}

}  // namespace cs_callbacks_test
