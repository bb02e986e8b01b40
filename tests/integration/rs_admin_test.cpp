// The REST server's administration relays against the real configuration server and a fake
// engine: setting reads and saves, content nodes, engine version/status/restart, server events
// and the log file listing.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <filesystem>
#include <memory>

#include "support/curl.h"
#include "support/fake_engine.h"
#include "support/orvane_fixture.h"

namespace rs_admin_test {

namespace fs = std::filesystem;
namespace bj = boost::json;
using zeri::test::FakeEngine;
using zeri::test::FakeReply;
using zeri::test::message;
using zeri::test::Orvane;
using zeri::test::OrvaneOptions;

// Seeds conf/gb28181.json. The two passwords differ on purpose: the read test looks for "upper"
// anywhere in the cascade reply, and the save test expects "secret" and "upper" each back in its
// own place. Changing a value here means changing the assertions that name it.
constexpr const char* kGb28181 = R"({
  "local": {"enable": false, "is_debug": false, "ondemand": true, "app_name": "gb28181",
            "server_id": "34020000002000000001", "domain_id": "3402000000", "unified_password": "secret",
            "update_channel_interval": 3600, "sip": {"host": "0.0.0.0", "port": 5060},
            "media": {"host": "0.0.0.0", "port_range": "30000_30500", "packet_dump": false}},
  "cascade": {"enable": false, "is_debug": false,
              "superior": {"sip": {"host": "127.0.0.1", "port": 5061}, "server_id": "34020000002000000002",
                           "domain_id": "3402000000", "unified_password": "upper"},
              "local": {"sip": {"host": "0.0.0.0", "port": 5062}},
              "device_expir_time": 3600, "keep_alive_interval": 60, "regist_retry_interval": 60}})";

// The suite shares one fake engine and one running instance, so whatever a test writes to the
// configuration stays for the tests after it. The setting reads expect the seeded values and
// therefore have to run before the saves, which holds in declaration order. A test that damages a
// file puts it back before it ends.
class Admin : public ::testing::Test {
protected:
    // The engine comes first because its port goes into the options the instance is built from.
    static void SetUpTestSuite() {
        engine_ = std::make_unique<FakeEngine>();
        OrvaneOptions o;
        o.templates = false;
        o.engine_port = engine_->port();
        // The whole "servers" object is replaced so that its key order is known. "rest" stands
        // second and "vod" last, which lets the tcpPort read show both that "rest" is removed and
        // which key takes its slot.
        o.edit = [](bj::object&, bj::object& engine) {
            engine["servers"] = bj::parse(R"({"http":{"host":"0.0.0.0","port":8000},"rest":{"host":"0.0.0.0","port":8001},
                "rtmp":{"host":"0.0.0.0","port":1935},"rtsp":{"host":"0.0.0.0","port":554},
                "vod":{"host":"127.0.0.1","port":8002}})");
        };
        // The log names are the input of LogFilesByDay: dated, undated, upper-case, a name that
        // repeats its own prefix, and a directory that looks like a log file. nodes/a/keep serves
        // ContentNodes twice, by making the directory exist and by being a path that is no
        // directory.
        o.files = {
            {"conf/gb28181.json", kGb28181},
            {"conf/webrtc.json", R"({"enable":false,"signal":{"host":"0.0.0.0","port":8443},"web_paths":["/a"]})"},
            {"conf/tvwall.json", R"({"protocol":"flv","layout":"2x2","streams":[],"ratio":"16:9"})"},
            {"conf/content.json", "[]"},
            {"logs/zeri-access.log.2024-03-04", "12345"},
            {"logs/qor-service.log.2024-03-04", "1"},
            {"logs/qor-service.log", "22"},
            {"logs/ZERI-ACCESS.log.2024-03-05", "x"},
            {"logs/old.zeri-error.txt", "333"},
            {"logs/zeri-access.log.zeri-access.log.x", ""},
            {"logs/zeri-access.log.old/inside", "dir"},
            {"logs/target.bin", "4444"},
            {"nodes/a/keep", ""},
        };
        orvane_ = std::make_unique<Orvane>(o);
        // The link can only be made once the instance has its directory. Its name carries a log
        // date while the target's does not, so the four bytes of target.bin can appear in the
        // listing only through the link.
        fs::create_symlink(orvane_->dir() / "logs" / "target.bin", orvane_->dir() / "logs" / "zeri-error.log.2024-01-01");
    }
    // Reverse order of the set-up: the instance was given the engine's port, so the engine has to
    // outlive it.
    static void TearDownTestSuite() {
        orvane_.reset();
        engine_.reset();
    }
    // Builds the request by hand to control the content type. Curl leaves out a header it would
    // otherwise add when the line has nothing after the colon, so an empty `type` sends no
    // Content-Type at all.
    static zeri::test::CurlResponse post_text(std::string_view path, std::string body, std::string type) {
        zeri::test::CurlRequest req;
        req.method = "POST";
        req.url = orvane_->rest_url(path);
        req.body = std::move(body);
        req.headers = {type.empty() ? "Content-Type:" : "Content-Type: " + type};
        return zeri::test::curl_perform(req);
    }
    // Reads and parses the file again on each call, so an assertion sees what is on disk at that
    // moment. Text that is not JSON throws and fails the test.
    static bj::value conf(std::string_view file) { return bj::parse(orvane_->read(fs::path("conf") / file)); }

    // Both are null outside the span between SetUpTestSuite and TearDownTestSuite; the static
    // helpers above dereference them unchecked.
    static std::unique_ptr<FakeEngine> engine_;
    static std::unique_ptr<Orvane> orvane_;
};
std::unique_ptr<FakeEngine> Admin::engine_;
std::unique_ptr<Orvane> Admin::orvane_;

// Each reply has to be exactly a "code" and a "data" member, in that order, with the data equal to
// what the seeded files hold.
TEST_F(Admin, SettingReadsRelayTheConfigurationServersData) {
    const struct {
        const char* path;
        const char* data;  // null: only the shape is checked
    } cases[] = {
        // rest gone, the last key in its place
        {"/v1/server/tcpPort", R"({"http":{"host":"0.0.0.0","port":8000},"vod":{"host":"127.0.0.1","port":8002},
                                  "rtmp":{"host":"0.0.0.0","port":1935},"rtsp":{"host":"0.0.0.0","port":554}})"},
        {"/v1/server/rtc", R"({"enable":false,"signal":{"host":"0.0.0.0","port":8443},"web_paths":["/a"]})"},
        {"/v1/server/tvwall/setting", R"({"protocol":"flv","layout":"2x2","streams":[],"ratio":"16:9"})"},
        {"/v1/server/cloudUpload", R"({"enable":false})"},
        {"/v1/server/osInfo", nullptr},
    };
    for (const auto& c : cases) {
        const auto r = orvane_->rs("GET", c.path);
        // Fatal, because the lines below parse the body and look into it; after a failed read they
        // would only throw.
        ASSERT_EQ(r.status, 200) << c.path << " " << r.body;
        EXPECT_EQ(r.header("cache-control"), "no-store") << c.path;
        const auto reply = bj::parse(r.body).as_object();
        ASSERT_EQ(reply.size(), 2u) << r.body;
        // Boost.JSON objects keep their insertion order, so the first key is also the first one in
        // the reply's text.
        EXPECT_EQ(reply.begin()->key(), "code");
        EXPECT_EQ(reply.at("code"), 200);
        // Compared as text, since two Boost.JSON objects are equal whatever the order of their
        // keys, and here the order counts. Parsing the expected literal first removes its line
        // breaks and indentation.
        if (c.data)
            EXPECT_EQ(bj::serialize(reply.at("data")), bj::serialize(bj::parse(c.data))) << c.path;
        else
            EXPECT_TRUE(reply.at("data").is_object()) << r.body;
    }
    // Secrets never leave masked or not.
    const auto local = bj::parse(orvane_->rs("GET", "/v1/server/gb28181").body);
    EXPECT_EQ(local.at("data").at("unified_password"), "******");
    EXPECT_EQ(local.at("data").at("server_id"), "34020000002000000001");
    const auto cascade = orvane_->rs("GET", "/v1/server/gb28181/super");
    EXPECT_EQ(bj::parse(cascade.body).at("data").at("superior").at("unified_password"), "******");
    // Searches the whole reply and not only the masked field, so a second copy of the password
    // under another key would fail too.
    EXPECT_EQ(cascade.body.find("upper"), std::string::npos);
}

// A missing file and an unparsable one must give the client the same answer, with nothing about
// the cause in it.
TEST_F(Admin, SettingReadFailuresUseTheRoutesLongText) {
    const fs::path tvwall = orvane_->dir() / "conf" / "tvwall.json";
    const std::string saved = orvane_->read("conf/tvwall.json");
    fs::remove(tvwall);
    auto r = orvane_->rs("GET", "/v1/server/tvwall/setting");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, message(500, "get tvwall setting failed,internal error"));
    orvane_->tmp().write("conf/tvwall.json", "not json");
    r = orvane_->rs("GET", "/v1/server/tvwall/setting");
    EXPECT_EQ(r.body, message(500, "get tvwall setting failed,internal error"));
    // Puts the saved bytes back, as the instance is shared with the tests that follow.
    orvane_->tmp().write("conf/tvwall.json", saved);
}

// Sends the table's rows in order, then reads the files to see where the accepted values landed.
// Refused rows use values that the final checks would notice if they got through, such as sip_port
// 70000 against the expected 5070.
TEST_F(Admin, SettingSavesCheckThenRelay) {
    // Marks the lower edge of the host rule: a single space passes, whereas the table's row with
    // "" is refused. "vod" is left out here and may be, but when it is given its port is checked
    // as well, as the row with 65536 shows.
    const std::string tcp_ok = R"({"http":{"host":"h","port":8080},"rtmp":{"host":"r","port":1936},"rtsp":{"host":" ","port":555}})";
    // The tcpPort rows go round the port rule: 0, -1 and 70000 are out of range, "8080" is a
    // string, and 8080.5 and 1e3 are not written as integers, although 1e3 equals 1000. For the
    // log files 0 days is valid and -1 is not.
    const struct {
        const char* path;
        std::string body;
        long status;
        const char* text;
    } cases[] = {
        {"/v1/server/tcpPort", tcp_ok, 200, "sava setting of tcp port success"},
        {"/v1/server/tcpPort", R"({"http":{"host":"h","port":0},"rtmp":{"host":"r","port":1},"rtsp":{"host":"s","port":1}})", 400, "invalid request!"},
        {"/v1/server/tcpPort", R"({"http":{"host":"h","port":"8080"},"rtmp":{"host":"r","port":1},"rtsp":{"host":"s","port":1}})", 400, "invalid request!"},
        {"/v1/server/tcpPort", R"({"http":{"host":"h","port":8080.5},"rtmp":{"host":"r","port":1},"rtsp":{"host":"s","port":1}})", 400, "invalid request!"},
        {"/v1/server/tcpPort", R"({"http":{"host":"h","port":1e3},"rtmp":{"host":"r","port":1},"rtsp":{"host":"s","port":1}})", 400, "invalid request!"},
        {"/v1/server/tcpPort", R"({"http":{"host":"h","port":-1},"rtmp":{"host":"r","port":1},"rtsp":{"host":"s","port":1}})", 400, "invalid request!"},
        {"/v1/server/tcpPort", R"({"http":{"host":"h","port":70000},"rtmp":{"host":"r","port":1},"rtsp":{"host":"s","port":1}})", 400, "invalid request!"},
        {"/v1/server/tcpPort", R"({"http":{"host":"","port":80},"rtmp":{"host":"r","port":1},"rtsp":{"host":"s","port":1}})", 400, "invalid request!"},
        {"/v1/server/tcpPort", R"({"http":{"host":"h","port":80},"rtmp":{"host":"r","port":1}})", 400, "invalid request!"},
        {"/v1/server/tcpPort", R"({"http":{"host":"h","port":80},"rtmp":{"host":"r","port":1},"rtsp":{"host":"s","port":1},"vod":{"port":65536}})", 400, "invalid request!"},
        {"/v1/server/rtc", R"({"enable":"true","signal":{"host":"h","port":1},"media":{"host":"m","port":2}})", 400, "invalid request!"},
        {"/v1/server/rtc", R"({"signal":{"host":"h","port":1},"media":{"host":"m","port":2}})", 400, "invalid request!"},
        {"/v1/server/rtc", R"({"enable":false,"signal":{"host":"h","port":8443},"media":{"host":"m","port":8444,"external_host":"e"}})", 200, "sava setting of webrtc success"},
        {"/v1/server/logFile/setting", R"({"keep_max_days":-1})", 400, "invalid request!"},
        {"/v1/server/logFile/setting", R"({"keep_max_days":7.5})", 400, "invalid request!"},
        {"/v1/server/logFile/setting", R"({"keep_max_days":0})", 200, "save setting of log file success"},
        {"/v1/server/gb28181", "[]", 400, "invalid request!"},
        {"/v1/server/gb28181", "5", 400, "invalid request!"},
        {"/v1/server/gb28181", "{}", 400, "invalid request!"},
        {"/v1/server/gb28181", R"({"sip_port":70000})", 400, "invalid request!"},
        {"/v1/server/gb28181", R"({"enable":"yes"})", 400, "invalid request!"},
        {"/v1/server/gb28181", R"({"sip_port":5070,"unified_password":"******","other":1})", 200, "sava setting of GB28181 success"},
        {"/v1/server/gb28181/super", R"({"super_sip_port":0})", 400, "invalid request!"},
        {"/v1/server/gb28181/super", R"({"keep_alive_interval":30,"unified_password":"******"})", 200, "sava setting of GB28181 success"},
        {"/v1/server/tvwall/setting", R"({"streams":[],"layout":"1x1"})", 400, "invalid request!"},
        {"/v1/server/tvwall/setting", R"({"protocol":"hls","streams":{},"layout":"1x1"})", 400, "invalid request!"},
        {"/v1/server/tvwall/setting", R"({"protocol":"hls","streams":["a"],"layout":"1x1"})", 200, "save setting of tv wall success"},
        {"/v1/server/cloudUpload/setting", R"({"enable":"true"})", 400, "invalid request!"},
        {"/v1/server/cloudUpload/setting", R"({"enable":true,"further":1})", 200, "save setting of cloud upload success"},
    };
    // Non-fatal checks, so one wrong row does not hide the rows after it; path and body are
    // printed because many rows share the same text.
    for (const auto& c : cases) {
        const auto r = orvane_->rs("POST", c.path, c.body);
        EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
        EXPECT_EQ(r.body, message(c.status, c.text)) << c.path << " " << c.body;
    }
    // Every save route must refuse an empty body and broken JSON with the same message, before any
    // rule about its own fields applies.
    for (const char* path : {"/v1/server/tcpPort", "/v1/server/rtc", "/v1/server/logFile/setting", "/v1/server/gb28181",
                             "/v1/server/gb28181/super", "/v1/server/tvwall/setting", "/v1/server/cloudUpload/setting"}) {
        for (const char* body : {"", "{not json"}) {
            const auto r = orvane_->rs("POST", path, std::string(body));
            EXPECT_EQ(r.body, message(400, "invalid request!")) << path << " [" << body << "]";
        }
    }
    // Any content type, or none, when the body is JSON.
    EXPECT_EQ(post_text("/v1/server/logFile/setting", R"({"keep_max_days":9})", "text/plain").status, 200);
    // Sends 9 where the table's last accepted value was 0, so the check of server.json below can
    // only pass if these posts were saved.
    EXPECT_EQ(post_text("/v1/server/logFile/setting", R"({"keep_max_days":9})", "").status, 200);

    // What reached the files.
    const auto engine = conf("engine.json");
    EXPECT_EQ(engine.at("servers").at("http").at("port"), 8080);
    // The space arrives as sent: hosts are not trimmed on their way to the file.
    EXPECT_EQ(engine.at("servers").at("rtsp").at("host"), " ");
    // The cloud upload switch is stored in the engine's configuration, next to "servers", and not
    // in a file of its own.
    EXPECT_EQ(engine.at("cloud_upload").at("enable"), true);
    EXPECT_EQ(conf("server.json").at("log_file").at("keep_max_days"), 9);
    const auto gb = conf("gb28181.json");
    // The request is flat and the file is nested: "sip_port" of the body ends up as
    // local.sip.port.
    EXPECT_EQ(gb.at("local").at("sip").at("port"), 5070);
    // The save sent "******", the mask that a read returns. It stands for "unchanged", so a client
    // can post back what it read without overwriting the stored password.
    EXPECT_EQ(gb.at("local").at("unified_password"), "secret");
    EXPECT_EQ(gb.at("cascade").at("keep_alive_interval"), 30);
    // The same rule for the cascade: the body has "unified_password" at its top level, while the
    // stored one sits under "superior".
    EXPECT_EQ(gb.at("cascade").at("superior").at("unified_password"), "upper");
    // The seeded webrtc.json has no "media" object, so the save had to add it along with its
    // optional external_host.
    EXPECT_EQ(conf("webrtc.json").at("media").at("external_host"), "e");
    EXPECT_EQ(conf("tvwall.json").at("streams"), bj::parse(R"(["a"])"));
}

TEST_F(Admin, ContentNodes) {
    // Has no trailing slash, because the path must be given in its plain form: the table expects
    // the same directory to be refused as "a/" and as "a/../a".
    const std::string dir = (orvane_->dir() / "nodes" / "a").string();
    // The rows follow the order of the checks: JSON first, then node_name, then root_path. An
    // array or a string that merely contains the text node_name still counts as lacking it. The
    // path must be absolute, not the root itself, and an existing directory, so "nodes/a", "/",
    // "keep" and "missing" all fail.
    const struct {
        std::string body;
        long status;
        const char* text;
    } adds[] = {
        {"not json", 400, "invalid request!"},
        {R"({"node_name":5,"root_path":"/tmp"})", 400, "invalid request, the node_name is missing!"},
        {R"({"node_name":null,"root_path":"/tmp"})", 400, "invalid request, the node_name is missing!"},
        {R"(["node_name"])", 400, "invalid request, the node_name is missing!"},
        {R"("text")", 400, "invalid request, the node_name is missing!"},
        {R"({"node_name":"n"})", 400, "invalid request, the root_path is missing!"},
        {R"({"node_name":"n","root_path":""})", 400, "invalid request, the root_path is invalid!"},
        {R"({"node_name":"n","root_path":"/"})", 400, "invalid request, the root_path is invalid!"},
        {R"({"node_name":"n","root_path":"nodes/a"})", 400, "invalid request, the root_path is invalid!"},
        {fmt::format(R"({{"node_name":"n","root_path":"{}/"}})", dir), 400, "invalid request, the root_path is invalid!"},
        {fmt::format(R"({{"node_name":"n","root_path":"{}/../a"}})", dir), 400, "invalid request, the root_path is invalid!"},
        {fmt::format(R"({{"node_name":"n","root_path":"{}/keep"}})", dir), 400, "invalid request, the root_path is invalid!"},
        {fmt::format(R"({{"node_name":"n","root_path":"{}/missing"}})", dir), 400, "invalid request, the root_path is invalid!"},
        {fmt::format(R"({{"node_name":"n 1","root_path":"{}","extra":[1]}})", dir), 200, "add content node success"},
        {fmt::format(R"({{"node_name":"n2","root_path":"{}"}})", dir), 200, "add content node success"},
        // passes here, refused by the configuration server (400): our failure text
        {fmt::format(R"({{"node_name":"","root_path":"{}"}})", dir), 500, "add content node failed,internal error"},
        {fmt::format(R"({{"node_name":"a/b","root_path":"{}"}})", dir), 500, "add content node failed,internal error"},
    };
    // The rows build on each other: only "n 1" and "n2" are accepted, and the list below expects
    // just these two in this order.
    for (const auto& c : adds) {
        const auto r = orvane_->rs("POST", "/v1/content/node", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, message(c.status, c.text)) << c.body;
    }
    const auto list = orvane_->rs("GET", "/v1/content/nodes");
    // Stored nodes use the keys "name" and "path" for node_name and root_path, and unknown members
    // such as "extra" are kept. Both nodes have the same path, so a directory may be added twice
    // under different names.
    EXPECT_EQ(list.body, fmt::format(R"({{"code":200,"list":[{{"name":"n 1","path":"{0}","extra":[1]}},{{"name":"n2","path":"{0}"}}]}})", dir));

    // The name stays one segment on its way to the configuration server.
    EXPECT_EQ(orvane_->rs("DELETE", "/v1/content/nodes/n%202%2F..%2Fn2").body, message(200, "delete content node success"));
    // The name just sent decodes to "n 2/../n2". Were its slashes taken as path separators, the
    // ".." would lead to n2 and delete it; as one name it matches no node, and both remain.
    EXPECT_EQ(conf("content.json").as_array().size(), 2u);
    EXPECT_EQ(orvane_->rs("DELETE", "/v1/content/nodes/n%201").body, message(200, "delete content node success"));
    EXPECT_EQ(bj::serialize(conf("content.json")), fmt::format(R"([{{"name":"n2","path":"{}"}}])", dir));
    // Deleting a name that is not there is a success as well, so a repeated delete does no harm.
    EXPECT_EQ(orvane_->rs("DELETE", "/v1/content/nodes/nobody").body, message(200, "delete content node success"));

    // The configuration server says 200 with its own failure inside: only the list counts.
    orvane_->tmp().write("conf/content.json", "{broken");
    // With an unreadable file the list is empty and the status still 200, while adding and
    // deleting, which need to change the file, report a failure.
    EXPECT_EQ(orvane_->rs("GET", "/v1/content/nodes").body, R"({"code":200,"list":[]})");
    const auto add = orvane_->rs("POST", "/v1/content/node", fmt::format(R"({{"node_name":"x","root_path":"{}"}})", dir));
    EXPECT_EQ(add.body, message(500, "add content node failed,internal error"));
    EXPECT_EQ(orvane_->rs("DELETE", "/v1/content/nodes/x").body, message(500, "delete content node failed,internal error"));
    // Back to the seeded empty list for the tests that share the instance.
    orvane_->tmp().write("conf/content.json", "[]");
}

// Three kinds of failure have texts of their own: a status other than 200, a 200 whose body has
// the wrong shape, and a connection closed without an answer. Usable replies are filled up instead
// of refused.
TEST_F(Admin, EngineVersionStatusRestart) {
    // A "ver" that is missing or not a string becomes "", in place if the key exists and at the
    // end if not. Missing counters become 0, as do -1, 2.5, "7", 1e3, null and true, while
    // 18446744073709551615, the largest unsigned 64-bit number, passes unchanged. Unknown members
    // such as uptime and RtspSource stay.
    const struct {
        const char* path;
        FakeReply answer;
        long status;
        const char* reply;  // whole body
    } cases[] = {
        {"/v1/server/version", {.body = R"({"code":200,"data":{"ver":"1.2.3","startup_time":5}})"}, 200,
         R"({"code":200,"data":{"ver":"1.2.3","startup_time":5}})"},
        {"/v1/server/version", {.body = R"({"data":{"ver":7,"x":1}})"}, 200, R"({"code":200,"data":{"ver":"","x":1}})"},
        {"/v1/server/version", {.body = R"({"code":200})"}, 200, R"({"code":200,"data":{"ver":""}})"},
        {"/v1/server/version", {.body = R"({"data":{"x":1}})"}, 200, R"({"code":200,"data":{"x":1,"ver":""}})"},
        {"/v1/server/version", {.body = "plain"}, 500, R"({"code":500,"message":"get server version failed"})"},
        {"/v1/server/version", {.body = R"({"data":[1]})"}, 500, R"({"code":500,"message":"get server version failed"})"},
        {"/v1/server/version", {.status = 404}, 500, R"({"code":500,"message":"get server version fail,internal error"})"},
        {"/v1/server/status", {.body = R"({"data":{}})"}, 200,
         R"({"code":200,"data":{"streams":{"RtmpPush":0,"RtmpSource":0,"UdpSource":0,"SrtSource":0},)"
         R"("playbacks":{"RtmpPlay":0,"HlsPlay":0,"HttpFlvPlay":0,"RtspPlay":0},"forwards":{"RtmpForward":0,"UdpForward":0,"SrtForward":0}}})"},
        {"/v1/server/status",
         {.body = R"({"data":{"uptime":9,"streams":{"RtspSource":3,"RtmpPush":4,"RtmpSource":-1,"UdpSource":2.5,"SrtSource":"7"},)"
                  R"("playbacks":{"RtmpPlay":1e3,"HlsPlay":null,"HttpFlvPlay":true,"RtspPlay":18446744073709551615}}})"},
         200,
         R"({"code":200,"data":{"uptime":9,"streams":{"RtspSource":3,"RtmpPush":4,"RtmpSource":0,"UdpSource":0,"SrtSource":0},)"
         R"("playbacks":{"RtmpPlay":0,"HlsPlay":0,"HttpFlvPlay":0,"RtspPlay":18446744073709551615},)"
         R"("forwards":{"RtmpForward":0,"UdpForward":0,"SrtForward":0}}})"},
        {"/v1/server/status", {.body = R"({"data":{"streams":5}})"}, 500, R"({"code":500,"message":"get statistic of server failed"})"},
        {"/v1/server/status", {.body = "<html>"}, 500, R"({"code":500,"message":"get statistic of server failed"})"},
        {"/v1/server/status", {.status = 201}, 500, R"({"code":500,"message":"get data of statistic failed,internal error"})"},
        {"/v1/server/version", {.close_without_answer = true}, 500, R"({"code":500,"message":"network exception"})"},
        {"/v1/server/status", {.close_without_answer = true}, 500, R"({"code":500,"message":"network exception"})"},
    };
    for (const auto& c : cases) {
        // The REST server and the engine use different paths for the same question, so the fake
        // has to answer on the engine's one.
        const std::string engine_path = std::string(c.path) == "/v1/server/version" ? "/v1/version" : "/v1/status";
        engine_->on("GET", engine_path, c.answer);
        const auto r = orvane_->rs("GET", c.path);
        EXPECT_EQ(r.status, c.status) << c.path << " " << c.answer.body;
        EXPECT_EQ(r.body, c.reply) << c.path << " " << c.answer.body;
    }

    // Only 200 counts as a restart; even 204, a success in HTTP terms, is reported as a failure.
    const struct {
        FakeReply answer;
        long status;
        const char* text;
    } restarts[] = {
        {{}, 200, "server restart success!"},
        {{.status = 204, .body = ""}, 500, "server restart fail,internal error"},
        {{.status = 500}, 500, "server restart fail,internal error"},
        {{.close_without_answer = true}, 500, "network exception"},
    };
    for (const auto& c : restarts) {
        // Forgets the earlier rows' requests, so that the count below covers this row alone. It
        // must be one even when the engine closes the connection, which means that a restart is
        // not sent again after a failure.
        engine_->clear_requests();
        engine_->on("PUT", "/v1/control/restart", c.answer);
        const auto r = orvane_->rs("PUT", "/v1/server/restart", std::string(R"({"ignored":1})"));
        EXPECT_EQ(r.body, message(c.status, c.text));
        const auto sent = engine_->requests_to("PUT", "/v1/control/restart");
        ASSERT_EQ(sent.size(), 1u);
        // The client's body does not reach the engine: {"ignored":1} went in and a fixed command
        // comes out.
        EXPECT_EQ(sent[0].body, R"({"value":true})");
        EXPECT_EQ(sent[0].header("content-type"), "application/json");
    }
}

TEST_F(Admin, ServerEventQuery) {
    // Each row leaves out one parameter and has the other four, so the name in the message can
    // only come from the gap.
    const struct {
        const char* query;
        const char* text;
    } missing[] = {
        {"start_time=1&end_time=2&direction=in", "the query parameter category is missing"},
        {"category=c&start_time=1&end_time=2&direction=in", "the query parameter date is missing"},
        {"category=c&date=20240115&end_time=2&direction=in", "the query parameter start_time is missing"},
        {"category=c&date=20240115&start_time=1&direction=in", "the query parameter end_time is missing"},
        {"category=c&date=20240115&start_time=1&end_time=2", "the query parameter direction is missing"},
    };
    for (const auto& c : missing) {
        const auto r = orvane_->rs("GET", std::string("/v1/server/event?") + c.query);
        EXPECT_EQ(r.status, 400) << c.query;
        EXPECT_EQ(r.body, message(400, c.text)) << c.query;
    }
    // A category given twice is refused, not settled by taking the first or the last.
    EXPECT_EQ(orvane_->rs("GET", "/v1/server/event?category=a&category=b&date=1&start_time=1&end_time=2&direction=in").status,
              400);
    // Values with "&" and "=" stay values: the configuration server sees the same six keys.
    for (const char* query : {"category=publish&date=20240115&start_time=00:00:00&end_time=23:59:59&direction=in",
                              "category=&date=20240115&start_time=00:00:00&end_time=23:59:59&direction=in&remote_host=",
                              "category=a%26date%3D1&date=20240115&start_time=00:00:00&end_time=23:59:59&direction=x&remote_host=1.2.3.4"}) {
        // Only presence is checked here: an empty category, an empty remote_host and the direction
        // "x" all pass. The third query's category decodes to "a&date=1", which would bring in a
        // second date if it were passed on without being encoded again.
        const auto r = orvane_->rs("GET", std::string("/v1/server/event?") + query);
        EXPECT_EQ(r.status, 200) << query << " " << r.body;
        EXPECT_EQ(r.body, R"({"code":200,"list":[]})") << query;
    }
}

// Turns the reply into a list of days, in the order received, and a map from day to file names,
// then compares both with the files seeded in SetUpTestSuite.
TEST_F(Admin, LogFilesByDay) {
    const auto r = orvane_->rs("GET", "/v1/server/logInfo");
    ASSERT_EQ(r.status, 200) << r.body;
    const auto reply = bj::parse(r.body);
    EXPECT_EQ(reply.at("code"), 200);
    // Compared with the file and not with a number, because the save test changes the value when
    // it runs first.
    EXPECT_EQ(reply.at("data").at("keep_max_days"), conf("server.json").at("log_file").at("keep_max_days"));
    const auto& days = reply.at("data").at("list").as_array();
    std::vector<std::string> day_texts;
    std::map<std::string, std::vector<std::string>> names;
    for (const auto& d : days) {
        day_texts.emplace_back(d.at("day").as_string());
        for (const auto& f : d.at("list").as_array()) names[day_texts.back()].emplace_back(f.at("file_name").as_string());
    }
    // Sorting drops the order of files within a day from the test; the order of the days is left
    // as received and is checked.
    for (auto& [day, files] : names) std::sort(files.begin(), files.end());
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 give "2024-03". The day is local
    // time, not UTC.
    const std::string today = fmt::format("{}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    // Days come in ascending text order, the empty one first and "x" after the digits. Two seeded
    // names must leave no trace: the upper-case ZERI-ACCESS file would add 2024-03-05, and the
    // directory zeri-access.log.old would add "old".
    EXPECT_EQ(day_texts, (std::vector<std::string>{"", "2024-01-01", "2024-03-04", today, "x"}));
    // Files without a date differ by name: qor-service.log goes under the empty day, while the
    // current zeri-access.log and zeri-error.log are listed under today.
    EXPECT_EQ(names[""], (std::vector<std::string>{"old.zeri-error.txt", "qor-service.log"}));
    EXPECT_EQ(names["2024-03-04"], (std::vector<std::string>{"qor-service.log.2024-03-04", "zeri-access.log.2024-03-04"}));
    EXPECT_EQ(names["2024-01-01"], (std::vector<std::string>{"zeri-error.log.2024-01-01"}));
    EXPECT_EQ(names[today], (std::vector<std::string>{"zeri-access.log", "zeri-error.log"}));
    // The day is what follows the last "zeri-access.log.", so the repeated prefix gives "x" and
    // not "zeri-access.log.x".
    EXPECT_EQ(names["x"], (std::vector<std::string>{"zeri-access.log.zeri-access.log.x"}));
    // A link is listed with its target's size.
    EXPECT_EQ(days[1].at("list").at(0).at("file_size"), 4);
    // Index 1 is 2024-01-01, right after the empty day, and the link is its only file.
    EXPECT_EQ(days[1].at("list").at(0).as_object().begin()->key(), "file_name");
}

}  // namespace rs_admin_test
