// The engine's start-up feed against the real binary: golden conf trees compared with hand-written
// replies, and the edits, warnings and refusals around them.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/orvane_fixture.h"
#include "support/process.h"

// Named, not anonymous: the test files are compiled in batches.
namespace cs_startup_test {

namespace fs = std::filesystem;
using zeri::test::Orvane;
using zeri::test::OrvaneOptions;

fs::path fixture_dir(std::string_view scenario) {
    return zeri::test::source_dir() / "tests/fixtures/startup" / std::string(scenario);
}

// Reads the bytes unchanged. A file that can't be opened gives an empty string rather than an
// error, so a missing fixture shows up later, when the JSON parser rejects the empty text.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    // The search resumes behind the inserted text, so a replacement that itself contains the
    // pattern is not expanded again. The pattern must not be empty: it would match at every
    // position and the loop would not end.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The ports of one running instance. Both stay 0 until the edit callback has run, so read them
// only after the Orvane object is built.
struct Ports {
    std::uint64_t vod = 0, udp = 0;
};

std::string with_ports(std::string text, const Ports& p) {
    return replace_all(replace_all(std::move(text), "${VOD_PORT}", std::to_string(p.vod)), "${UDP_PORT}",
                       std::to_string(p.udp));
}

// Starts the binary on a fixture tree: conf/ as laid down, engine.json with the ports filled in.
std::unique_ptr<Orvane> start_on(std::string_view scenario, Ports& ports, bool without_engine_server = false) {
    const auto dir = fixture_dir(scenario);
    OrvaneOptions opts;
    opts.templates = false;
    for (const auto& e : fs::recursive_directory_iterator(dir / "conf")) {
        if (!e.is_regular_file()) continue;
        // Keys are relative to the instance's directory: <scenario>/conf/app/application.json is
        // laid down as conf/app/application.json.
        opts.files.emplace_back((fs::path("conf") / fs::relative(e.path(), dir / "conf")).string(), slurp(e.path()));
    }
    // The callback writes through a reference to the caller's ports, which must outlive its run;
    // dir is captured by value.
    opts.edit = [&ports, dir, without_engine_server](boost::json::object& server, boost::json::object& engine) {
        // Both ports must be taken from the generated engine config before it is replaced below,
        // since the fixture text holds only placeholders for them.
        ports.vod = engine.at("servers").at("vod").at("port").to_number<std::uint64_t>();
        ports.udp = engine.at("logger").at("udp").at("port").to_number<std::uint64_t>();
        engine = boost::json::parse(with_ports(slurp(dir / "engine.json"), ports)).as_object();
        if (without_engine_server) server.erase("engine_server");
    };
    return std::make_unique<Orvane>(opts);
}

// The applications' place in the conf/ listing, which orders the groups and time-shift entries.
std::map<std::string, std::size_t> listing_order(const Orvane& o) {
    std::map<std::string, std::size_t> order;
    for (const auto& e : fs::directory_iterator(o.dir() / "conf"))
        if (e.is_directory()) order.emplace(e.path().filename().string(), order.size());
    return order;
}

// Tells whether an application's source type is one of three pushed kinds; any other type counts
// as not pushed. A missing file or source_type throws and fails the test.
bool is_pushed(const Orvane& o, const std::string& app) {
    auto doc = boost::json::parse(o.read(fs::path("conf") / app / "application.json"));
    auto t = doc.at("source_type").as_string();
    return t == "RTMP_PUSH" || t == "GB28181" || t == "WEBRTC";
}

// The hand-written reply in the order this directory listing gives the applications.
std::string expected_reply(const Orvane& o, std::string_view scenario, const Ports& ports) {
    auto reply = boost::json::parse(with_ports(slurp(fixture_dir(scenario) / "expected.json"), ports));
    auto& data = reply.at("data").as_object();
    const auto order = listing_order(o);
    // The sort is stable, so several entries of one application keep their hand-written order. An
    // entry whose app has no directory under conf/ makes at() throw instead of being placed
    // wrongly.
    for (auto key : {"sources", "forwards"}) {
        auto& list = data.at(key).as_array();
        std::vector<boost::json::value> items(list.begin(), list.end());
        std::stable_sort(items.begin(), items.end(), [&](const auto& a, const auto& b) {
            return order.at(std::string(a.at("app").as_string())) < order.at(std::string(b.at("app").as_string()));
        });
        list = boost::json::array(items.begin(), items.end());
    }
    auto& shift = data.at("shift_playback").as_object();
    std::vector<std::pair<std::string, boost::json::value>> entries;
    for (auto& kv : shift) entries.emplace_back(std::string(kv.key()), kv.value());
    // Pairs compare the flag first and false sorts before true, so applications that are not
    // pushed lead whatever their place: (false, 3) comes before (true, 0). The listing decides
    // within each half.
    auto rank = [&](const std::string& app) { return std::pair(is_pushed(o, app), order.at(app)); };
    std::stable_sort(entries.begin(), entries.end(), [&](auto& a, auto& b) { return rank(a.first) < rank(b.first); });
    // A JSON object keeps insertion order, and assigning to an existing key leaves it in place.
    // Only emptying the object and inserting again changes the order.
    shift.clear();
    for (auto& [k, v] : entries) shift[k] = v;
    // The result is compared as text, so key order and number format count, not just the values.
    return boost::json::serialize(reply);
}

// Steps on by one character, so overlapping matches count too: "aa" is found twice in "aaa".
std::size_t count_of(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(EngineStartupFeed, GoldenReplies) {
    struct Case {
        const char* scenario;
        bool without_engine_server;
    };
    for (const Case c : {Case{"full", false}, Case{"minimal", true}}) {
        Ports ports;
        auto o = start_on(c.scenario, ports, c.without_engine_server);
        auto r = o->cs("GET", "/v1/cs/on_startup");
        EXPECT_EQ(r.status, 200) << c.scenario;
        // The expected text can only be built once the instance is up, since it needs the assigned
        // ports and the real directory order.
        EXPECT_EQ(r.body, expected_reply(*o, c.scenario, ports)) << c.scenario;
        // the feed reads the files afresh: a second call answers the same
        EXPECT_EQ(o->cs("GET", "/v1/cs/on_startup").body, r.body) << c.scenario;
        if (std::string_view(c.scenario) == "minimal") {
            // a port given as text switches WebRTC off without a word
            EXPECT_EQ(count_of(o->read("logs/zeri-access.log"), "WARN - zeri::cs::server::startup"), 0u);
        }
    }
}

TEST(EngineStartupFeed, LogsASummaryAndTheMaskedReplyAtDebug) {
    Ports ports;
    auto o = start_on("full", ports);
    ASSERT_EQ(o->cs("GET", "/v1/cs/on_startup").status, 200);
    const auto log = o->read("logs/zeri-access.log");
    EXPECT_NE(log.find("INFO - zeri::cs::server::startup - response to Orvane Engine server : 5 applications with 7 "
                       "streams, 1 forward groups with 1 forwards, 4 time-shift entries\n"),
              std::string::npos)
        << log;
    const auto debug = log.find("DEBUG - zeri::cs::server::startup - response to Orvane Engine server {");
    ASSERT_NE(debug, std::string::npos) << log;
    // The search starts at the debug line, so an earlier mention can't satisfy it. User info and
    // token value are each replaced by six asterisks, while host, path and parameter name stay
    // readable.
    EXPECT_NE(log.find(R"("url": "rtmp://******@origin/app/a?token=******")", debug), std::string::npos) << log;
    // These two searches cover the whole log, so the credentials may not appear on any line, at
    // any level.
    EXPECT_EQ(log.find("user:pw"), std::string::npos);
    EXPECT_EQ(log.find("t0k3n"), std::string::npos);
}

// One running binary; each case rewrites conf files and reads the feed again.
class StartupEdits : public ::testing::Test {
protected:
    // One process serves the whole suite, so its log keeps growing from case to case. Tests here
    // compare counts before and after a request instead of expecting a fresh log.
    static void SetUpTestSuite() { 
        OrvaneOptions opts;
        opts.templates = false;
        o_ = std::make_unique<Orvane>(opts);
    }
    static void TearDownTestSuite() { o_.reset(); }
    // Keeps the two shared files as they were before the test, for TearDown to put back.
    void SetUp() override {
        engine_ = o_->read("conf/engine.json");
        server_ = o_->read("conf/server.json");
    }
    void TearDown() override {
        o_->tmp().write("conf/engine.json", engine_);
        o_->tmp().write("conf/server.json", server_);
        // The error code overload is used because most tests don't create these paths. remove_all
        // also copes with webrtc.json being a directory, as one case makes it.
        std::error_code ec;
        fs::remove_all(o_->dir() / "conf/webrtc.json", ec);
        fs::remove_all(o_->dir() / "conf/bad", ec);
    }
    static boost::json::object data() {
        auto r = o_->cs("GET", "/v1/cs/on_startup");
        // ASSERT needs a void function, so a failed status is recorded here and an empty object
        // returned; a caller that then uses at() throws.
        EXPECT_EQ(r.status, 200) << r.body;
        if (r.status != 200) return {};
        return boost::json::parse(r.body).at("data").as_object();
    }
    // Returns the keys in stored order, so comparing the vectors checks the order as well as the
    // set.
    static std::vector<std::string> keys(const boost::json::object& o) {
        std::vector<std::string> out;
        for (auto& kv : o) out.emplace_back(kv.key());
        return out;
    }
    static std::string log() { return o_->read("logs/zeri-access.log"); }
    static std::unique_ptr<Orvane> o_;
    std::string engine_, server_;
};
std::unique_ptr<Orvane> StartupEdits::o_;

TEST_F(StartupEdits, CloudUploadIsRemovedAndOnlyAnEnabledUrlPassed) {
    using V = std::vector<std::string>;
    struct Case {
        // Carries its own trailing comma, because it is spliced in between "servers" and "zz".
        const char* cloud;  // the member as written, "" for none
        V keys;             // data's keys
        const char* upload_url;
    };
    const V tail{"http_stream", "sources", "forwards", "shift_playback"};
    // Appends the four keys that close data in every case, so a row lists only what comes before
    // them.
    auto with = [&](V head) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    // Erasing from a Boost.JSON object moves the last member into the gap: servers, cloud_upload,
    // zz, logger becomes servers, logger, zz. With an enabled, non-empty url, upload_url stands in
    // the old slot and the rest keeps its order. The text "true" does not count as enabled.
    const Case cases[] = {
        {"", with({"servers", "zz", "logger"}), nullptr},
        {R"("cloud_upload":{"enable":false,"url":"http://x"},)", with({"servers", "logger", "zz"}), nullptr},
        {R"("cloud_upload":{"enable":true,"url":""},)", with({"servers", "logger", "zz"}), nullptr},
        {R"("cloud_upload":{"enable":"true","url":"http://x"},)", with({"servers", "logger", "zz"}), nullptr},
        {R"("cloud_upload":{"enable":true,"url":"http://x"},)", with({"servers", "upload_url", "zz", "logger"}), "http://x"},
        // not an object: ours neither, passed on
        {R"("cloud_upload":"off",)", with({"servers", "cloud_upload", "zz", "logger"}), nullptr},
    };
    for (const auto& c : cases) {
        // Doubled braces are literal ones for fmt; the single {} takes the cloud member. With ""
        // the text reads {"servers":{...},"zz":1,"logger":{...}}.
        o_->tmp().write("conf/engine.json",
                        fmt::format(R"({{"servers":{{"http":{{"port":1}}}},{}"zz":1,"logger":{{"udp":{{"port":2}}}}}})", c.cloud));
        auto d = data();
        EXPECT_EQ(keys(d), c.keys) << c.cloud;
        if (c.upload_url) {
            EXPECT_EQ(d.at("upload_url"), boost::json::value(c.upload_url)) << c.cloud;
        }
    }
}

TEST_F(StartupEdits, WebrtcObjectNeedsATrueEnableAndUsablePairs) {
    struct Case {
        const char* file;       // nullptr: no file; "<dir>": a directory in its place
        const char* webrtc;     // compact, or nullptr when absent
        // With nullptr the log is not looked at for that case.
        const char* warning;    // expected warning, or nullptr
    };
    // A textual enable is treated like a missing one and warned about, while false, a negative
    // port or a numeric host just leaves webrtc out. In the accepted rows, a use_embed_demo that
    // isn't a boolean falls back to true, external_host becomes a one-element list, and a
    // private_key_file that isn't text becomes "".
    const Case cases[] = {
        {nullptr, nullptr, "the config file for webrtc is missing"},
        {"<dir>", nullptr, "meet exception when read setting for webrtc"},
        {"{not json", nullptr, "meet exception when try to parse the config file for webrtc"},
        {R"({"enable":"true","signal":{"host":"a","port":1},"media":{"host":"b","port":2}})", nullptr,
         "the property 'enable' is missing,skip it"},
        {R"({"enable":false,"signal":{"host":"a","port":1},"media":{"host":"b","port":2}})", nullptr, nullptr},
        {R"({"enable":true,"signal":{"host":"a","port":1},"media":{"host":"b","port":-2}})", nullptr, nullptr},
        {R"({"enable":true,"signal":{"host":1,"port":1},"media":{"host":"b","port":2}})", nullptr, nullptr},
        {R"({"enable":true,"signal":{"host":"a","port":1},"media":{"host":"b","port":2},"web_paths":["x"],"use_embed_demo":"no"})",
         R"({"rest_listen":"a:1","stream_listen":"b:2","use_embed_demo":true,"use_embed_cert":true})", nullptr},
        {R"({"enable":true,"signal":{"host":"a","port":1},"media":{"host":"b","port":2,"external_host":"1.2.3.4"},"use_embed_cert":false,"cert_file":"c.pem","private_key_file":7})",
         R"({"rest_listen":"a:1","stream_listen":"b:2","external_ips":["1.2.3.4"],"use_embed_demo":true,"use_embed_cert":false,"cert":{"public_file":"c.pem","private_file":""}})",
         nullptr},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        // Clears what the previous case left, which may be a directory that a plain file could not
        // be written over.
        fs::remove_all(o_->dir() / "conf/webrtc.json", ec);
        if (c.file && std::string_view(c.file) == "<dir>") fs::create_directories(o_->dir() / "conf/webrtc.json");
        else if (c.file) o_->tmp().write("conf/webrtc.json", c.file);
        const auto line = c.warning ? fmt::format("WARN - zeri::cs::server::startup - {}\n", c.warning) : std::string();
        // Counted before the request, since the shared log may already hold the same warning from
        // earlier requests.
        const auto before = c.warning ? count_of(log(), line) : 0;
        auto d = data();
        auto servers = d.at("servers").as_object();
        if (c.webrtc) {
            ASSERT_TRUE(servers.contains("webrtc")) << (c.file ? c.file : "none");
            EXPECT_EQ(boost::json::serialize(servers.at("webrtc")), c.webrtc);
            // webrtc has a fixed place among the servers, between http and rest.
            EXPECT_EQ(keys(servers), (std::vector<std::string>{"http", "webrtc", "rest"}));
        } else {
            EXPECT_FALSE(servers.contains("webrtc")) << (c.file ? c.file : "none");
        }
        if (c.warning) {
            // Polls, because the line may reach the file after the reply has arrived. Exactly one
            // more line is wanted, so a warning given twice fails too.
            EXPECT_TRUE(zeri::test::eventually([&] { return count_of(log(), line) == before + 1; })) << line;
        }
    }
}

TEST_F(StartupEdits, UnusableFilesAnswerInternalError) {
    struct Case {
        const char* file;
        const char* content;  // nullptr: the file is removed
        // Matched as a prefix, so where a row stops at " : " the parser's own wording is left
        // open.
        const char* error;    // the error line's start
    };
    const Case cases[] = {
        {"conf/engine.json", "{not json", "meet error when parse engine config file : "},
        {"conf/engine.json", nullptr, "meet error when parse engine config file : No such file or directory"},
        {"conf/engine.json", "[1,2]", "meet error when parse engine config file : "},
        {"conf/engine.json", R"({"servers":5})", "meet error when parse engine config file : "},
        {"conf/engine.json", R"({"servers":{},"http_stream":{"forward":"x"}})", "meet error when build the engine config : "},
        {"conf/server.json", "{", "meet error get engine server setting from server config file : "},
        {"conf/server.json", nullptr,
         "meet error get engine server setting from server config file : No such file or directory"},
        // a stored source the engine cannot be given
        {"conf/bad/source/s.stream", R"({"url":9000})", "meet error when build the stream group of application bad : "},
    };
    // This application is present during all cases but does no harm by itself; only the last row's
    // stored source breaks it.
    o_->tmp().write("conf/bad/application.json", R"({"source_type":"SRT_LISTENER","ingest":{"static":true}})");
    for (const auto& c : cases) {
        // Empty stands for a file that did not exist, as with conf/bad/source/s.stream. The end of
        // the loop then deletes it instead of restoring it, so each case starts with only its own
        // file broken.
        const std::string saved = o_->exists(c.file) ? o_->read(c.file) : std::string();
        if (c.content) o_->tmp().write(c.file, c.content);
        else fs::remove(o_->dir() / c.file);
        const auto line = fmt::format("ERROR - zeri::cs::server::startup - {}", c.error);
        const auto before = count_of(log(), line);
        auto r = o_->cs("GET", "/v1/cs/on_startup");
        EXPECT_EQ(r.status, 500) << c.file << " " << (c.content ? c.content : "removed");
        // The client gets the same general body for every cause; the detail goes to the log alone.
        EXPECT_EQ(r.body, R"({"code":500,"message":"internal error"})");
        EXPECT_TRUE(zeri::test::eventually([&] { return count_of(log(), line) == before + 1; })) << line;
        if (!saved.empty()) o_->tmp().write(c.file, saved);
        else fs::remove(o_->dir() / c.file);
    }
    // with the bad source gone the feed answers again
    EXPECT_EQ(o_->cs("GET", "/v1/cs/on_startup").status, 200);
}

TEST(EngineStartupFeed, ProxyTargetFollowsTheVodAddress) {
    // the vod server bound to the wildcard address is reached through the loopback one
    Ports ports;
    OrvaneOptions opts;
    opts.templates = false;
    opts.edit = [&ports](boost::json::object&, boost::json::object& engine) {
        auto& vod = engine.at("servers").at("vod").as_object();
        vod["host"] = "0.0.0.0";
        ports.vod = vod.at("port").to_number<std::uint64_t>();
    };
    Orvane o(opts);
    auto r = o.cs("GET", "/v1/cs/on_startup");
    ASSERT_EQ(r.status, 200);
    auto d = boost::json::parse(r.body).at("data");
    EXPECT_EQ(d.at("http_stream").at("forward").at("target_addr"),
              boost::json::value(fmt::format("127.0.0.1:{}", ports.vod)));
}

}  // namespace cs_startup_test
