// The REST server's recording and MP4 routes through the real binary: search, conversion, task
// state, list, download with curl -OJ, delete, and what a name from outside must never reach.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <filesystem>
#include <memory>

#include "support/nvr_tree.h"
#include "support/orvane_fixture.h"
#include "support/scoped_tz.h"
#include "support/ts_fixtures.h"

namespace rs_nvr_test {

namespace fs = std::filesystem;
namespace fx = zeri::test::ts;
using zeri::test::local_ms;
using zeri::test::message;
using zeri::test::Orvane;
using zeri::test::OrvaneOptions;

// Bytes other than letters and digits are encoded, slashes and dots included, so a whole file path
// fits into one URL segment: "/a.b" becomes "%2Fa%2Eb". The server's download_url is compared with
// this result, so both must encode alike.
std::string encoded(std::string_view s) {
    std::string out;
    // The loop variable is unsigned because isalnum is undefined for negative values, which a
    // plain char can give for bytes above 127.
    for (unsigned char c : s) out += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
    return out;
}

// The tests share one recording tree and one server. They change the tree as they go: conversions
// add files to the cam directory, and the last test removes the link made here.
class NvrRoutes : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The zone has to be set before the tree and the server exist, since recording names and
        // the times sent by the tests are in local time.
        tz_ = std::make_unique<zeri::test::ScopedTz>("Europe/Berlin");  // the binary inherits it
        recordings_ = std::make_unique<zeri::test::TempDir>();
        // The record path is one level below the temporary directory, which leaves room beside it
        // for secret.mp4, a file outside the recordings.
        root_ = recordings_->path() / "rec";
        // The search test finds two segments of one second each in this recording, starting at
        // 10:00:00.
        recording_ = zeri::test::nvr::make_recording(root_ / "live" / "cam", false, 2);
        // cam2 begins with the full name of cam, so a bare comparison of path prefixes would take
        // its files for cam's.
        fs::create_directories(root_ / "live" / "cam2");
        fx::write_file(root_ / "live" / "cam2" / "other.mp4", "other");
        fx::write_file(recordings_->path() / "secret.mp4", "secret");
        // The link lies inside the stream directory but points outside the record path.
        fs::create_symlink(recordings_->path() / "secret.mp4", root_ / "live" / "cam" / "link.mp4");
        OrvaneOptions o;
        o.templates = false;
        o.files.emplace_back("conf/live/application.json",
                             fmt::format(R"({{"app_type":"live","source_type":"RTMP_PULL","record":{{"path":"{}","max_days":7}}}})",
                                         root_.string()));
        orvane_ = std::make_unique<Orvane>(o);
    }
    static void TearDownTestSuite() {
        // The server stops first, while its files and the time zone are still there; the rest
        // follows in reverse order of creation.
        orvane_.reset();
        recordings_.reset();
        tz_.reset();
    }
    static std::string cam() { return (root_ / "live" / "cam").string(); }
    // The results are milliseconds: at(2) is 2000 more than at(0), which is 10:00:00 on 15 June
    // 2024 in the zone set above.
    static std::uint64_t at(int second) { return local_ms(2024, 6, 15, 10, 0, second); }

    // Starts a conversion and waits for its end; the final state reply.
    static boost::json::object convert(const std::string& body) {
        // The POST returns at once with a task id and the work goes on in the background, so the
        // result has to be fetched from the task route.
        const auto started = orvane_->rs("POST", "/v1/nvr/convert2mp4", body);
        EXPECT_EQ(started.status, 200) << started.body;
        const auto reply = boost::json::parse(started.body).as_object();
        EXPECT_EQ(reply.at("message"), "ts2mp4 convert has been started!");
        const std::string id(reply.at("task_id").as_string());
        boost::json::object data;
        // If the time runs out, data still holds the last reply with state 1, and the caller's
        // check for state 0 fails too.
        EXPECT_TRUE(zeri::test::eventually(
            [&] {
                const auto r = orvane_->rs("GET", "/v1/nvr/mp4/tasks/" + id);
                data = boost::json::parse(r.body).as_object().at("data").as_object();
                // State 1 is taken as still running. Another value ends the wait, and the callers
                // expect 0 for success.
                return data.at("state") != 1u;
            },
            std::chrono::seconds(20)));
        return data;
    }

    static std::unique_ptr<zeri::test::ScopedTz> tz_;
    static std::unique_ptr<zeri::test::TempDir> recordings_;
    static fs::path root_;
    static zeri::test::nvr::Recording recording_;
    static std::unique_ptr<Orvane> orvane_;
};
std::unique_ptr<zeri::test::ScopedTz> NvrRoutes::tz_;
std::unique_ptr<zeri::test::TempDir> NvrRoutes::recordings_;
fs::path NvrRoutes::root_;
zeri::test::nvr::Recording NvrRoutes::recording_;
std::unique_ptr<Orvane> NvrRoutes::orvane_;

// The range from 10:00:00 to 10:00:02 covers both segments. A name ends with the last millisecond,
// so 100000_000 to 100000_999 is a duration of 1000, and the next one starts right after it with a
// break of 0.
TEST_F(NvrRoutes, SearchListsSegmentsWithGaps) {
    const auto r = orvane_->rs("GET", "/v1/apps/live/streams/cam/recording?date=20240615&start_time=10:00:00"
                                      "&end_time=10:00:02&file_format=ts");
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string dir = cam() + "/20240615_100000_000/20240615_1000";
    // Both sides are parsed, so spaces and the order of members inside an object do not matter,
    // while the order of the segments does.
    EXPECT_EQ(boost::json::parse(r.body),
              boost::json::parse(fmt::format(
                  R"({{"code":200,"list":[{{"file_name":"100000_000_100000_999.ts","file_path":"{0}","duration":1000,"break_duration":0}},
                      {{"file_name":"100001_000_100001_999.ts","file_path":"{0}","duration":1000,"break_duration":0}}]}})",
                  dir)));

    // The first four rows drop one parameter each. The last two have them all, but with a date
    // that is too short or an hour of 25.
    const struct {
        const char* query;
        long status;
        const char* text;
    } refusals[] = {
        {"start_time=10:00:00&end_time=10:00:02&file_format=ts", 400, "the query parameter date is missing"},
        {"date=20240615&end_time=10:00:02&file_format=ts", 400, "the query parameter start_time is missing"},
        {"date=20240615&start_time=10:00:00&file_format=ts", 400, "the query parameter end_time is missing"},
        {"date=20240615&start_time=10:00:00&end_time=10:00:02", 400, "the query parameter file_format is missing"},
        {"date=2024&start_time=10:00:00&end_time=10:00:02&file_format=ts", 400,
         "the query parameter date or time is invalid"},
        {"date=20240615&start_time=25:00:00&end_time=10:00:02&file_format=ts", 400,
         "the query parameter date or time is invalid"},
    };
    for (const auto& c : refusals) {
        const auto bad = orvane_->rs("GET", std::string("/v1/apps/live/streams/cam/recording?") + c.query);
        EXPECT_EQ(bad.status, c.status) << c.query;
        EXPECT_EQ(bad.body, message(c.status, c.text)) << c.query;
    }
    const auto unknown = orvane_->rs("GET", "/v1/apps/nope/streams/cam/recording?date=20240615&start_time=10:00:00"
                                            "&end_time=10:00:02&file_format=ts");
    EXPECT_EQ(unknown.body, message(404, "can not find the app info"));
    // Letters read as defaults: the whole first of January 2024, which holds nothing here.
    const auto defaults = orvane_->rs("GET", "/v1/apps/live/streams/cam/recording?date=abcdefgh&start_time=xx:xx:xx"
                                             "&end_time=xx:xx:xx&file_format=");
    // The empty file_format is accepted here, whereas a missing one is refused above.
    EXPECT_EQ(defaults.body, R"({"code":200,"list":[]})");
}

TEST_F(NvrRoutes, ConvertFollowDownloadAndDelete) {
    const std::uint64_t from = at(0), to = at(2);
    // No file_name is given, so the server makes the name from app, stream, start and end.
    const auto data = convert(fmt::format(R"({{"app_name":"live","stream_name":"cam","start_time":{},"end_time":{}}})", from, to));
    // Without success the fields read below may be absent, so the test ends here and shows the
    // reply.
    ASSERT_EQ(data.at("state"), 0u) << boost::json::serialize(data);
    const std::string name = fmt::format("live_cam_{}_{}.mp4", from, to);
    const std::string path = cam() + "/" + name;
    EXPECT_EQ(data.at("file_name").as_string(), name);
    EXPECT_EQ(data.at("absolute_file_name").as_string(), path);
    // The path behind the stream is the absolute file path, encoded as a single segment.
    EXPECT_EQ(data.at("download_url").as_string(), "/v1/nvr/mp4/live/cam/" + encoded(path));
    EXPECT_EQ(data.at("file_size").to_number<std::uint64_t>(), fs::file_size(path));
    EXPECT_EQ(data.at("spend_time_mill_second").to_number<std::uint64_t>(),
              data.at("complete_time").to_number<std::uint64_t>() - data.at("create_time").to_number<std::uint64_t>());
    // Comparing the checksums of the video frames with those of the joined recording tests the
    // content and leaves the container's own bytes aside.
    EXPECT_EQ(zeri::test::nvr::frame_md5s(path, "v"), zeri::test::nvr::frame_md5s(recording_.joined, "v"));

    // The list names it, with its size; no work file is left to list.
    const auto list = orvane_->rs("GET", "/v1/apps/live/streams/cam/mp4list");
    const auto rows = boost::json::parse(list.body).as_object().at("list").as_array();
    // The row must match in full; path is the directory, without the file name.
    const auto row = boost::json::parse(fmt::format(R"({{"fileName":"{}","path":"{}","size":{}}})", name, cam(),
                                                    fs::file_size(path)));
    EXPECT_NE(std::find(rows.begin(), rows.end(), row), rows.end()) << list.body;
    EXPECT_EQ(list.body.find(".tmp"), std::string::npos);
    EXPECT_EQ(list.body.find("link.mp4"), std::string::npos) << "a link out of the stream directory is listed";

    // curl -OJ names the file after Content-Disposition.
    zeri::test::TempDir into;
    const std::string url = orvane_->rest_url(std::string(data.at("download_url").as_string()));
    // With -J curl saves into the current directory, hence the cd, and -f turns an HTTP error into
    // a failing exit code.
    ASSERT_EQ(fx::shell(fmt::format("cd '{}' && curl -sf -OJ '{}'", into.path().string(), url)), 0);
    EXPECT_EQ(fx::read_file(into.path() / name), fx::read_file(path));

    // The download URL serves for deleting as well.
    const auto deleted = orvane_->rs("DELETE", std::string(data.at("download_url").as_string()));
    EXPECT_EQ(deleted.body, message(200, "delete mp4 file success!"));
    EXPECT_FALSE(fs::exists(path));
    // A second delete of the same file is answered with 500, not with 404.
    const auto again = orvane_->rs("DELETE", std::string(data.at("download_url").as_string()));
    EXPECT_EQ(again.body, message(500, "delete mp4 file fail,internal error"));
    const auto state = orvane_->rs("GET", "/v1/nvr/mp4/tasks/" + std::string(data.at("task_id").as_string()));
    const auto after = boost::json::parse(state.body).as_object().at("data").as_object();
    // The task outlives its file and stays successful. Its file_size is now 0, so the size is
    // looked up when the task is asked for and not kept from the conversion.
    EXPECT_EQ(after.at("state"), 0u);
    EXPECT_EQ(after.at("file_size"), 0u);
}

TEST_F(NvrRoutes, ConversionRefusals) {
    const std::uint64_t from = at(0);
    // The rows keep to the order of the checks. When end_time and duration are both given,
    // end_time counts: with start 2, end 2 and duration 5 the complaint is about end_time. The
    // largest duration is 2^64-1; added to start 2 it would wrap round to 1, so it is refused. An
    // unknown app gives 500, but a known one without recordings in the range gives 404.
    const struct {
        std::string body;
        long status;
        const char* text;
    } cases[] = {
        {R"({"stream_name":"cam","start_time":1,"end_time":2})", 400, "the parameter app_name is missing"},
        {R"({"start_time":1,"end_time":2})", 400, "the parameter app_name is missing"},
        {R"({"app_name":"live","start_time":1,"end_time":2})", 400, "the parameter stream_name is missing"},
        {R"({"app_name":"live","stream_name":"cam","end_time":2})", 400, "the parameter start_time is missing"},
        {R"({"app_name":"live","stream_name":"cam","start_time":2,"end_time":2,"duration":5})", 400,
         "the parameter end_time must large than the parameter start_time"},
        {R"({"app_name":"live","stream_name":"cam","start_time":2,"duration":0})", 400,
         "the parameter duration must large than 0"},
        {R"({"app_name":"live","stream_name":"cam","start_time":2})", 400,
         "the parameter end_time and duration are missing"},
        {R"({"app_name":"live","stream_name":"cam","start_time":2,"duration":18446744073709551615})", 400,
         "the parameter duration is too large"},
        {R"({"app_name":"..","stream_name":"cam","start_time":1,"end_time":2})", 400, "the parameter app_name is invalid"},
        {fmt::format(R"({{"app_name":"live","stream_name":"cam","start_time":{},"end_time":{},"file_name":"../x.mp4"}})",
                     from, from + 2000),
         400, "the parameter file_name is invalid"},
        {R"({"app_name":"nope","stream_name":"cam","start_time":1,"end_time":2})", 500, "internal error"},
        {R"({"app_name":"live","stream_name":"cam","start_time":1,"end_time":2})", 404, "can not find any recording file"},
    };
    for (const auto& c : cases) {
        const auto r = orvane_->rs("POST", "/v1/nvr/convert2mp4", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, message(c.status, c.text)) << c.body;
    }
    EXPECT_EQ(orvane_->rs("POST", "/v1/nvr/convert2mp4", R"({"app_name":"live","start_time":-1})").status, 400);
    EXPECT_EQ(orvane_->rs("GET", "/v1/nvr/mp4/tasks/never_issued").body, message(404, "the task is not exist"));

    // A leading slash is dropped; a name without an extension stays so.
    const auto data = convert(fmt::format(
        R"({{"app_name":"live","stream_name":"cam","start_time":{},"duration":1000,"file_name":"/clip"}})", from));
    EXPECT_EQ(data.at("state"), 0u);
    EXPECT_EQ(data.at("file_name"), "clip");
    // With a duration in place of end_time, the end is computed: start plus 1000.
    EXPECT_EQ(data.at("end_time").to_number<std::uint64_t>(), from + 1000);
    EXPECT_TRUE(fs::exists(cam() + "/clip"));
}

// Paths that lead out of the cam directory get 403. Paths within it that name no plain file, such
// as a directory, a link or a missing file, get 404.
TEST_F(NvrRoutes, FilesOutsideTheStreamDirectoryAreRefused) {
    const std::string other = (root_ / "live" / "cam2" / "other.mp4").string();
    const struct {
        std::string path;  // decoded file path
        long status;
        std::string body;
    } cases[] = {
        {other, 403, message(403, "the request was forbidden")},                       // a sibling stream
        {cam() + "/../cam2/other.mp4", 403, message(403, "the request was forbidden")},  // climbing out
        {(recordings_->path() / "secret.mp4").string(), 403, message(403, "the request was forbidden")},
        {cam() + "2/other.mp4", 403, message(403, "the request was forbidden")},  // a name that merely begins alike
        {cam() + "/..", 404, "File not found"},
        {cam() + "/link.mp4", 404, "File not found"},  // a link is never followed
        {cam() + "/missing.mp4", 404, "File not found"},
    };
    for (const auto& c : cases) {
        // Encoding the path keeps its slashes and ".." from being resolved on the way, so the
        // server sees them as written.
        const auto r = orvane_->rs("GET", "/v1/nvr/mp4/live/cam/" + encoded(c.path));
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.body, c.body) << c.path;
    }
    // The delete route refuses the same paths, and the file must still be there afterwards, since
    // a 403 alone would not show that.
    for (const auto& doomed : {other, (recordings_->path() / "secret.mp4").string()}) {
        EXPECT_EQ(orvane_->rs("DELETE", "/v1/nvr/mp4/live/cam/" + encoded(doomed)).status, 403);
        EXPECT_TRUE(fs::exists(doomed));
    }
    // Deleting the link removes the link, never what it names.
    EXPECT_EQ(orvane_->rs("DELETE", "/v1/nvr/mp4/live/cam/" + encoded(cam() + "/link.mp4")).status, 200);
    EXPECT_TRUE(fs::exists(recordings_->path() / "secret.mp4"));
    // The app name "..", written as %2E%2E, is refused with 400, before the file path could give a
    // 403.
    EXPECT_EQ(orvane_->rs("GET", "/v1/nvr/mp4/live/%2E%2E/" + encoded(other)).status, 400);
    EXPECT_EQ(orvane_->rs("GET", "/v1/apps/nope/streams/cam/mp4list").body, message(404, "Application is not exist!"));
}

}  // namespace rs_nvr_test
