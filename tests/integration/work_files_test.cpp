// Work files of conversions, merges and synchronisations that a killed run left: the next start
// removes those whose owner is gone, beside the recordings, in their sync staging and below the
// content nodes, and the file manager never shows them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "support/console_session.h"
#include "support/curl.h"
#include "support/fake_engine.h"
#include "support/nvr_tree.h"
#include "support/orvane_fixture.h"
#include "support/scoped_tz.h"

// Named, not anonymous: the test files are compiled in batches.
namespace work_files_test {

namespace fs = std::filesystem;
using zeri::test::Orvane;
using zeri::test::OrvaneOptions;
using zeri::test::TempDir;

std::string live_app(const fs::path& record_root) {
    return fmt::format(R"({{"app_type":"live","source_type":"RTMP_PULL","record":{{"path":"{}","max_days":7}}}})",
                       record_root.string());
}

// Work files in one directory, of this form or of the old "<output>.tmp" one.
std::vector<std::string> work_files(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const auto name = e.path().filename().string();
        if (zeri::json::temp_name_owner(name) || name.ends_with(".tmp") || name.ends_with(".tmp64")) out.push_back(name);
    }
    return out;
}

std::set<std::string> listed_names(const Orvane& o, std::string_view dir) {
    zeri::test::CurlRequest req{.method = "GET", .url = o.web_url(fmt::format("/v1/content/files/1?dir={}", dir))};
    req.headers.push_back("Cookie: id=" + zeri::test::console_session_cookie());
    const auto r = zeri::test::curl_perform(req);
    EXPECT_EQ(r.status, 200) << r.body;
    std::set<std::string> out;
    const auto doc = boost::json::parse(r.body);  // bound first: the loop must not outlive it
    for (const auto& e : doc.as_object().at("list").as_array())
        out.insert(std::string(e.as_object().at("name").as_string()));
    return out;
}

TEST(WorkFiles, StartUpRemovesThoseOfGoneOwnersBesideRecordingsAndBelowContentNodes) {
    // another server of ours that runs: its work files may be in use
    Orvane other;
    const long alive = other.process().pid();
    const long dead = zeri::test::dead_pid();
    // a running process, but not one of ours: the id was reused since its owner died
    const long reused = ::getpid();
    const auto name = [](std::string_view file, long pid, int n) { return fmt::format(".{}.tmp.{}.{}", file, pid, n); };

    TempDir records;
    const fs::path cam = records.path() / "live" / "cam";
    const std::vector<fs::path> gone_records = {cam / name("a.mp4", dead, 1), cam / name("b.mp4", reused, 2)};
    const std::vector<fs::path> kept_records = {
        cam / name("c.mp4", alive, 3),
        cam / "a.mp4",
        // a conversion writes beside its output only, never deeper in the recording tree
        cam / "20240615_100000_000" / name("d.mp4", dead, 4),
    };
    for (const auto& p : gone_records) records.write(fs::relative(p, records.path()), "x");
    for (const auto& p : kept_records) records.write(fs::relative(p, records.path()), "x");

    OrvaneOptions opts;
    opts.edit = [](boost::json::object& server, boost::json::object&) { zeri::test::set_console_session_key(server); };
    const std::vector<std::string> gone_content = {name("up.bin", dead, 5), "sub/deeper/" + name("up.bin", reused, 6)};
    const std::vector<std::string> kept_content = {name("up.bin", alive, 7), "up.bin", ".hidden",
                                                   name("looks.like", dead, 8) + "/inside"};
    opts.files = {{"conf/live/application.json", live_app(records.path())},
                  {"conf/content.json", R"([{"name":"media","path":"content"}])"}};
    for (const auto& rel : gone_content) opts.files.emplace_back("content/" + rel, "x");
    for (const auto& rel : kept_content) opts.files.emplace_back("content/" + rel, "x");
    Orvane o(opts);

    for (const auto& p : gone_records) EXPECT_FALSE(fs::exists(p)) << p;
    for (const auto& p : kept_records) EXPECT_TRUE(fs::exists(p)) << p;
    for (const auto& rel : gone_content) EXPECT_FALSE(o.exists("content/" + rel)) << rel;
    // a directory is never a work file of these: it stays whatever its name
    for (const auto& rel : kept_content) EXPECT_TRUE(o.exists("content/" + rel)) << rel;

    const auto log = o.read("logs/zeri-access.log");
    const auto removed = [&](const fs::path& p) {
        return log.find(" - INFO - zeri - remove the stale temporary file : " + p.string() + "\n") != std::string::npos;
    };
    for (const auto& p : gone_records) EXPECT_TRUE(removed(p)) << p << "\n" << log;
    const fs::path content = fs::canonical(o.dir() / "content");
    for (const auto& rel : gone_content) EXPECT_TRUE(removed(content / rel)) << rel << "\n" << log;
    for (const auto& p : kept_records) EXPECT_FALSE(removed(p)) << p;

    // the file manager shows everything but the work files
    EXPECT_EQ(listed_names(o, "content"),
              (std::set<std::string>{"up.bin", ".hidden", name("looks.like", dead, 8), "sub"}));
}

// One kill -9 while conversions are queued leaves their work files; the next start clears them.
TEST(WorkFiles, AKillDuringConversionsLeavesNoWorkFileAfterTheNextStart) {
    zeri::test::ScopedTz tz("Europe/Berlin");  // the binary inherits it
    TempDir records;
    const fs::path cam = records.path() / "live" / "cam";
    zeri::test::nvr::make_recording(cam, false, 30);
    OrvaneOptions opts;
    opts.templates = false;
    opts.files = {{"conf/live/application.json", live_app(records.path())}};
    Orvane o(opts);

    constexpr int kConversions = 40;
    const auto from = zeri::test::local_ms(2024, 6, 15, 10, 0, 0), to = zeri::test::local_ms(2024, 6, 15, 10, 0, 30);
    std::vector<std::thread> clients;
    std::atomic<int> started{0};
    for (int i = 0; i < kConversions; ++i) {
        clients.emplace_back([&, i] {
            const auto r = o.rs("POST", "/v1/nvr/convert2mp4",
                                fmt::format(R"({{"app_name":"live","stream_name":"cam","start_time":{},"end_time":{},)"
                                            R"("file_name":"k{}.mp4"}})",
                                            from, to, i));
            if (r.status == 200) ++started;
        });
    }
    for (auto& c : clients) c.join();
    ASSERT_EQ(started, kConversions);
    o.kill();
    const auto left = work_files(cam).size();
    std::cout << "work files after a kill during " << kConversions << " conversions: " << left << "\n";
    RecordProperty("work_files_after_kill", static_cast<int>(left));
    // two conversions run at a time: most of the forty were still waiting
    EXPECT_GT(left, 0u) << "the kill came too late to show anything";

    o.restart();
    EXPECT_EQ(work_files(cam), std::vector<std::string>{});
    // what finished before the kill is still there
    for (const auto& e : fs::directory_iterator(cam))
        if (e.path().extension() == ".mp4") { EXPECT_GT(fs::file_size(e.path()), 0u) << e.path(); }
}

// Regular files anywhere below `dir`.
std::vector<fs::path> files_below(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file()) out.push_back(it->path());
    return out;
}

// One kill -9 while a synchronisation stages a peer's file leaves the staging file; the next
// start removes it, logged as every other work file.
TEST(WorkFiles, AKillDuringASyncLeavesNoStagingFileAfterTheNextStart) {
    zeri::test::ScopedTz tz("Europe/Berlin");  // the binary inherits it
    TempDir records;
    zeri::test::FakeEngine peer;
    const std::string listed = fmt::format(
        R"({{"code":200,"list":[{{"file_name":"{}","file_path":"/peer/live/cam/20240615_100000_000/20240615_1000"}}]}})",
        zeri::test::nvr::segment_name(0));
    peer.on("GET", "/v1/apps/live/streams/cam/recording", zeri::test::FakeReply{.body = listed});
    // the file never comes while this run lives
    peer.on("GET", "/v1/server/download",
            zeri::test::FakeReply{.body = "late", .content_type = "application/octet-stream", .delay = std::chrono::minutes(5)});
    OrvaneOptions opts;
    opts.templates = false;
    opts.files = {{"conf/live/application.json", live_app(records.path())}};
    Orvane o(opts);

    const auto started = o.rs("POST", "/v1/server/syncRecordingFile",
                              fmt::format(R"({{"ip_addr":"127.0.0.1","port":{},"stream_name":"cam","date":"20240615",)"
                                          R"("start_time":"10:00:00","end_time":"10:02:00"}})",
                                          peer.port()));
    ASSERT_EQ(started.status, 200) << started.body;
    ASSERT_TRUE(peer.wait_for_requests(2, std::chrono::seconds(10)));
    const fs::path sync = records.path() / "live" / "cam" / "sync";
    o.kill();
    const auto staged = files_below(sync);
    ASSERT_EQ(staged.size(), 1u) << "the kill came too late to show anything";

    o.restart();
    EXPECT_EQ(files_below(sync), std::vector<fs::path>{});
    const auto log = o.read("logs/zeri-access.log");
    EXPECT_NE(log.find(" - INFO - zeri - remove the stale temporary file : " + staged[0].string() + "\n"),
              std::string::npos)
        << log;
}

}  // namespace work_files_test
