// Applications made and removed while their sources and forwards are written, runs killed in
// the middle of it, and what the next start finds: never an application without its document,
// never a temporary file left for ever.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "support/curl.h"
#include "support/orvane_fixture.h"
#include "support/process.h"
#include "util/names.h"

// Named, not anonymous: the test files are compiled in batches.
namespace app_lifecycle_test {

namespace fs = std::filesystem;
namespace json = boost::json;
using zeri::test::message;
using zeri::test::Orvane;
using zeri::test::OrvaneProcess;
using zeri::test::TempDir;

std::string create_body(std::string_view name, std::string_view type) {
    return fmt::format(R"({{"app_name":"{}","source_type":"{}"}})", name, type);
}
std::string source_body(std::string_view name) {
    return fmt::format(R"({{"source_name":"{}","source_url":"rtmp://10.0.0.1/live/{}"}})", name, name);
}
std::string forward_body(std::string_view name) {
    return fmt::format(R"({{"forward_name":"{}","stream_name":"s","protocol":"RTMP","url":"rtmp://10.0.0.2/a/s"}})",
                       name);
}

// Temporary names (the atomic writer's files, the applications' staged and removed directories)
// and application directories without their document, anywhere below conf/.
std::vector<std::string> leftovers(const fs::path& conf) {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(conf); it != fs::recursive_directory_iterator(); ++it) {
        const auto name = it->path().filename().string();
        if (zeri::json::temp_name_owner(name)) out.push_back(fs::relative(it->path(), conf).string());
        if (it.depth() == 0 && it->is_directory() && !fs::exists(it->path() / "application.json"))
            out.push_back(fs::relative(it->path(), conf).string() + " (no application.json)");
    }
    return out;
}

TEST(AppLifecycle, WritesOfSourcesAndForwardsRacingADeleteLeaveNoHalfApplication) {
    Orvane o;
    constexpr int kRounds = 40;
    std::atomic<int> unexpected{0};
    for (int round = 0; round < kRounds; ++round) {
        ASSERT_EQ(o.cs("POST", "/v1/cs/app", create_body("race", "RTMP_PULL")).status, 200) << round;
        std::atomic<bool> go{false};
        std::vector<std::thread> writers;
        for (int t = 0; t < 4; ++t) {
            writers.emplace_back([&, t] {
                while (!go) std::this_thread::yield();
                for (int k = 0; k < 6; ++k) {
                    const auto name = fmt::format("n{}_{}", t, k);
                    auto r = t % 2 ? o.cs("POST", "/v1/cs/apps/race/forward", forward_body(name))
                                   : o.cs("POST", "/v1/cs/apps/race/source", source_body(name));
                    // written before the delete, or refused because the application is gone
                    if (r.status != 200 && r.status != 404) ++unexpected;
                }
            });
        }
        go = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
        auto del = o.cs("DELETE", "/v1/cs/apps/race");
        for (auto& w : writers) w.join();
        ASSERT_EQ(del.status, 200) << round << del.body;
        ASSERT_EQ(leftovers(o.dir() / "conf"), std::vector<std::string>{}) << round;
        ASSERT_FALSE(o.exists("conf/race")) << round;
    }
    EXPECT_EQ(unexpected, 0);
}

// The document read by a source add (its application's type) may be gone by the time the add
// writes: the add answers 404 then, and writes nothing.
TEST(AppLifecycle, AWriteAfterTheDeleteFindsNoApplication) {
    Orvane o;
    ASSERT_EQ(o.cs("POST", "/v1/cs/app", create_body("gone", "RTMP_PULL")).status, 200);
    ASSERT_EQ(o.cs("DELETE", "/v1/cs/apps/gone").status, 200);
    auto s = o.cs("POST", "/v1/cs/apps/gone/source", source_body("s"));
    EXPECT_EQ(s.status, 404);
    auto f = o.cs("POST", "/v1/cs/apps/gone/forward", forward_body("f"));
    EXPECT_EQ(f.status, 404);
    EXPECT_FALSE(o.exists("conf/gone"));
}

// A working directory of our own, so the same conf/ can be started again after a kill.
class Restartable {
public:
    Restartable() {
        fs::create_directories(dir_.path() / "conf");
        for (const auto& e : fs::directory_iterator(zeri::test::source_dir() / "example/conf"))
            if (e.path().filename().string().starts_with("Application_"))
                fs::copy_file(e.path(), dir_.path() / "conf" / e.path().filename(),
                              fs::copy_options::overwrite_existing);
    }
    TempDir& dir() { return dir_; }
    std::uint16_t config_port() const { return config_; }

    // Starts on fresh ports; false when the servers did not come up.
    bool start() {
        config_ = zeri::test::free_tcp_port();
        dir_.write("conf/server.json",
                   fmt::format(R"({{"log_level":"info","engine_server":{{"host":"127.0.0.1","port":1}},
                       "config_server":{{"host":"127.0.0.1","port":{},"white_ip_list":"127.0.0.1"}},
                       "rest_server":{{"host":"127.0.0.1","port":{}}},
                       "web_server":{{"host":"127.0.0.1","port":{}}}}})",
                               config_, zeri::test::free_tcp_port(), zeri::test::free_tcp_port()));
        dir_.write("conf/engine.json",
                   fmt::format(R"({{"logger":{{"udp":{{"port":{}}}}},"servers":{{"vod":{{"host":"127.0.0.1","port":{}}}}}}})",
                               zeri::test::free_udp_port(), zeri::test::free_tcp_port()));
        proc_ = std::make_unique<OrvaneProcess>(dir_.path());
        return proc_->wait_port(config_);
    }
    // SIGKILL, and the process reaped, so its id is free again.
    void kill() {
        proc_->signal(SIGKILL);
        proc_->wait_exit();
    }
    zeri::test::CurlResponse cs(std::string method, std::string_view path, std::optional<std::string> body = {}) const {
        zeri::test::CurlRequest req{.method = std::move(method), .url = fmt::format("http://127.0.0.1:{}{}", config_, path)};
        if (body) {
            req.headers.push_back("Content-Type: application/json");
            req.body = std::move(body);
        }
        req.timeout = std::chrono::milliseconds(3000);
        return zeri::test::curl_perform(req);
    }

private:
    TempDir dir_;
    std::uint16_t config_ = 0;
    std::unique_ptr<OrvaneProcess> proc_;
};

TEST(AppLifecycle, KilledDuringCreatesAndDeletesTheNextStartFindsWholeApplicationsOnly) {
    Restartable r;
    std::mt19937 rng(7);
    for (int round = 0; round < 4; ++round) {
        ASSERT_TRUE(r.start()) << round;
        std::atomic<bool> stop{false};
        std::vector<std::thread> clients;
        for (int t = 0; t < 4; ++t) {
            clients.emplace_back([&, t] {
                for (int i = 0; !stop; ++i) {
                    const auto name = fmt::format("k{}_{}", t, i % 3);
                    r.cs("POST", "/v1/cs/app", create_body(name, "RTMP_PULL"));
                    r.cs("POST", fmt::format("/v1/cs/apps/{}/source", name), source_body("s1"));
                    r.cs("POST", fmt::format("/v1/cs/apps/{}/input/setting", name), R"({"gop":true,"stream_timeout":1})");
                    r.cs("DELETE", fmt::format("/v1/cs/apps/{}", name));
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 300));
        r.kill();
        stop = true;
        for (auto& c : clients) c.join();

        ASSERT_TRUE(r.start()) << round;
        // the start has cleared what the kill left before its servers answer
        EXPECT_EQ(leftovers(r.dir().path() / "conf"), std::vector<std::string>{}) << round;
        auto list = r.cs("GET", "/v1/cs/apps");
        EXPECT_EQ(list.status, 200) << list.body;
        r.kill();
    }
}

TEST(AppLifecycle, StartUpRemovesStaleTemporaryFilesAndSkipsDirectoriesWithoutDocument) {
    const long dead = zeri::test::dead_pid();
    Orvane other;  // another server of ours that runs: its files may still be in use
    const long alive = other.process().pid();
    Restartable r;
    auto& d = r.dir();
    d.write("conf/app1/application.json", R"({"app_type":"live","source_type":"RTMP_PULL"})");
    d.write("conf/app1/source/s1.stream", R"({"url":"rtmp://x"})");
    const std::vector<std::string> stale = {
        fmt::format("app1/.application.json.tmp.{}.7", dead),
        fmt::format("app1/source/.s1.stream.tmp.{}.3", dead),
        fmt::format(".server.json.tmp.{}.2", dead),
        fmt::format(".made.tmp.{}.1", dead),  // a staged application directory
    };
    for (const auto& rel : stale) d.write("conf/" + rel + (rel.starts_with(".made") ? "/application.json" : ""), "{");
    const auto kept = fmt::format("app1/.application.json.tmp.{}.9", alive);
    d.write("conf/" + kept, "{");
    d.write("conf/hollow/source/x.stream", R"({"url":"rtmp://y"})");
    // names that only look alike stay
    d.write("conf/app1/source/.s2.stream.tmp.x.1", "{");
    d.write("conf/app1/source/s3.stream.tmp.1.1", "{");

    ASSERT_TRUE(r.start());
    for (const auto& rel : stale) EXPECT_FALSE(fs::exists(d.path() / "conf" / rel)) << rel;
    EXPECT_TRUE(fs::exists(d.path() / "conf" / kept));
    EXPECT_TRUE(fs::exists(d.path() / "conf/app1/source/.s2.stream.tmp.x.1"));
    EXPECT_TRUE(fs::exists(d.path() / "conf/app1/source/s3.stream.tmp.1.1"));
    EXPECT_TRUE(fs::exists(d.path() / "conf/app1/source/s1.stream"));

    const auto log = d.read("logs/zeri-access.log");
    for (const auto& rel : stale)
        EXPECT_NE(log.find(" - INFO - zeri - remove the stale temporary file : conf/" + rel + "\n"), std::string::npos)
            << rel << "\n" << log;
    EXPECT_NE(log.find(" - WARN - zeri::common - the application directory has no application.json, skip it : "
                       "conf/hollow\n"),
              std::string::npos)
        << log;
    // the directory stays as it is, answered as the routes always did, until a creation replaces it
    EXPECT_EQ(r.cs("GET", "/v1/cs/apps/hollow").body, message(500, "internal error"));
    EXPECT_EQ(r.cs("POST", "/v1/cs/app", create_body("hollow", "HLS")).status, 200);
    EXPECT_FALSE(fs::exists(d.path() / "conf/hollow/source"));
    r.kill();
}

// Every file made from a name fits the file system's limit, the writer's temporary names
// included; longer names are refused before anything is written.
TEST(AppLifecycle, NamesAreLimitedSoEveryFileMadeFromThemFits) {
    Orvane o;
    const std::string longest(zeri::util::kMaxNameBytes, 'a');
    ASSERT_EQ(o.cs("POST", "/v1/cs/app", create_body(longest, "RTMP_PULL")).status, 200);
    const auto base = "/v1/cs/apps/" + longest;
    for (const std::size_t size : {zeri::util::kMaxNameBytes + 1, std::size_t{235}, std::size_t{255}}) {
        const std::string name(size, 'b');
        EXPECT_EQ(o.cs("POST", base + "/source", source_body(name)).body, message(400, "invalid request!")) << size;
        EXPECT_EQ(o.cs("POST", base + "/forward", forward_body(name)).body, message(400, "invalid request!")) << size;
        EXPECT_EQ(o.cs("POST", "/v1/cs/app", create_body(name, "HLS")).body, message(400, "invalid request!")) << size;
    }
    EXPECT_EQ(o.cs("POST", base + "/source", source_body(longest)).status, 200);
    EXPECT_EQ(o.cs("PUT", base + "/sources/" + longest, R"({"source_url":"rtmp://10.0.0.9/live/x"})").status, 200);
    EXPECT_EQ(o.cs("POST", base + "/forward", forward_body(longest)).status, 200);
    EXPECT_EQ(o.cs("PUT", base + "/forwards/" + longest,
                   R"({"stream_name":"t","protocol":"RTMP","url":"rtmp://10.0.0.3/a/t"})")
                  .status,
              200);
    EXPECT_EQ(o.cs("POST", base + "/input/setting", R"({"gop":true,"stream_timeout":1})").status, 200);
    EXPECT_TRUE(o.exists("conf/" + longest + "/source/" + longest + ".stream"));
    EXPECT_TRUE(o.exists("conf/" + longest + "/forward/" + longest + ".target"));
    EXPECT_EQ(o.cs("DELETE", base).status, 200);
    EXPECT_EQ(leftovers(o.dir() / "conf"), std::vector<std::string>{});
}

}  // namespace app_lifecycle_test
