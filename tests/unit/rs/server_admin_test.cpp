// The pure parts of the administration routes: engine answers made whole, log day texts, and the
// synchronisation's reading of requests, windows and what a peer lists.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/json.h"
#include "rs/server/handlers.h"
#include "rs/server/sync_plan.h"
#include "util/check_ip.h"
#include "support/process.h"
#include "support/scoped_tz.h"

// Named, not anonymous: the test files are compiled in batches.
namespace server_admin_test {

namespace sv = zeri::rs::server;
namespace bj = boost::json;
using zeri::json::compact;

// normalise_version rewrites the value in place and returns whether it could. A null answer counts
// as an empty object, and an array or a number is refused. A ver that is not text becomes "" where
// it stands, so {"a":1,"ver":3} gives {"a":1,"ver":""} with the key order kept.
TEST(EngineAnswers, VersionGetsATextVer) {
    const struct {
        const char* data;
        const char* out;  // nullptr: refused
    } rows[] = {
        {"null", R"({"ver":""})"},
        {"{}", R"({"ver":""})"},
        {R"({"ver":"2.0","a":1})", R"({"ver":"2.0","a":1})"},
        {R"({"a":1,"ver":3})", R"({"a":1,"ver":""})"},
        {R"({"ver":null})", R"({"ver":""})"},
        {"[]", nullptr},
        {"5", nullptr},
    };
    for (const auto& r : rows) {
        bj::value v = bj::parse(r.data);
        const bool ok = sv::normalise_version(v);
        // This assertion ends the test on a mismatch, so the comparison below is reached only with
        // a non-null out.
        ASSERT_EQ(ok, r.out != nullptr) << r.data;
        if (ok) {
            EXPECT_EQ(compact(v), r.out) << r.data;
        }
    }
}

// A counter keeps its value only if it is a whole number of zero or more; 1.0, "1", [] and
// negatives become 0. In the second row RtmpPush is zeroed where it stands, the missing counters
// follow the ones present, and the missing playbacks group goes last. X stays at -1, because only
// the known counter names are touched.
TEST(EngineAnswers, StatusCountersAreWholeAndInPlace) {
    // The key order in these two texts matters: it is the order in which missing counters are
    // appended, and the comparison is of whole texts.
    const std::string zero_p = R"("playbacks":{"RtmpPlay":0,"HlsPlay":0,"HttpFlvPlay":0,"RtspPlay":0})";
    const std::string zero_f = R"("forwards":{"RtmpForward":0,"UdpForward":0,"SrtForward":0})";
    const struct {
        std::string data;
        std::string out;  // empty: refused
    } rows[] = {
        {"null", R"({"streams":{"RtmpPush":0,"RtmpSource":0,"UdpSource":0,"SrtSource":0},)" + zero_p + "," + zero_f + "}"},
        {R"({"forwards":{"SrtForward":2,"X":-1},"other":true,"streams":{"SrtSource":9223372036854775807,"RtmpPush":-9223372036854775808}})",
         R"({"forwards":{"SrtForward":2,"X":-1,"RtmpForward":0,"UdpForward":0},"other":true,)"
         R"("streams":{"SrtSource":9223372036854775807,"RtmpPush":0,"RtmpSource":0,"UdpSource":0},)" + zero_p + "}"},
        {R"({"streams":{"RtmpPush":1.0,"RtmpSource":[],"UdpSource":{},"SrtSource":"1"},"playbacks":null})",
         R"({"streams":{"RtmpPush":0,"RtmpSource":0,"UdpSource":0,"SrtSource":0},)" + zero_p + "," + zero_f + "}"},
        {R"({"playbacks":[1]})", ""},
        {R"("text")", ""},
    };
    for (const auto& r : rows) {
        bj::value v = bj::parse(r.data);
        const bool ok = sv::normalise_statistic(v);
        // An accepted answer is at least an object's braces, so an empty out can stand for a
        // refusal without hiding a real result.
        ASSERT_EQ(ok, !r.out.empty()) << r.data;
        if (ok) {
            EXPECT_EQ(compact(v), r.out) << r.data;
        }
    }
}

// The known prefix must open the name, so "old.zeri-access.log.2024-03-04" has no day. The same
// prefix is stripped repeatedly, which turns "zeri-access.log.zeri-access.log.x" into "x", but
// another log's prefix behind it stays in the day text. What follows a date stays too, as in
// "2024-03-04.1".
TEST(LogFiles, DayTextOfAName) {
    const struct {
        const char* name;
        const char* day;
    } rows[] = {
        {"zeri-access.log.2024-03-04", "2024-03-04"},
        {"zeri-error.log.2024-03-04", "2024-03-04"},
        {"qor-service.log.2024-03-04.1", "2024-03-04.1"},
        {"zeri-access.log.zeri-access.log.x", "x"},
        {"zeri-access.log.", ""},
        {"zeri-access.log", "TODAY"},
        {"zeri-error.log", "TODAY"},
        {"qor-service.log", ""},
        {"old.zeri-access.log.2024-03-04", ""},
        {"zeri-access.log.qor-service.log.y", "qor-service.log.y"},
    };
    // The day for undated names is handed in by the caller, which keeps the result free of the
    // clock.
    for (const auto& r : rows) EXPECT_EQ(sv::log_day(r.name, "TODAY"), r.day) << r.name;
}

// Files are grouped by day and the days come out in ascending order, with names that yield no day
// left out. The two dated files are written newest first, so the expected order does not simply
// repeat the order of writing.
TEST(LogFiles, MissingDirectoryListsNothing) {
    // A directory that does not exist gives an empty list, the same as one with nothing to show.
    EXPECT_TRUE(sv::list_log_files("/nonexistent/logs", "T").empty());
    zeri::test::TempDir dir;
    dir.write("b/zeri-access.log.2024-01-02", "12");
    dir.write("b/zeri-access.log.2024-01-01", "1");
    dir.write("b/zeri-access.log", "");
    dir.write("b/gb28181-down-signal.log", "x");
    dir.write("b/x.tlv2", "x");
    // The undated access log takes the day passed here, 2099-01-01, and therefore sorts last. It
    // is listed although it is empty, with a file_size of 0; the others show their byte counts, 1
    // and 2.
    const auto list = sv::list_log_files(dir.path() / "b", "2099-01-01");
    EXPECT_EQ(compact(list),
              R"([{"day":"2024-01-01","list":[{"file_name":"zeri-access.log.2024-01-01","file_size":1}]},)"
              R"({"day":"2024-01-02","list":[{"file_name":"zeri-access.log.2024-01-02","file_size":2}]},)"
              R"({"day":"2099-01-01","list":[{"file_name":"zeri-access.log","file_size":0}]}])");
}

// is_host judges a bare host, so a port or the brackets of an IPv6 address make it fail.
// Characters such as / ? # @ and % are refused because they would change the meaning of a URL
// built around the host.
TEST(SyncPlan, PeerHosts) {
    for (const char* ok : {"127.0.0.1", "::1", "fe80::1", "example.com", "a-b.c1", "localhost", "x"})
        EXPECT_TRUE(zeri::util::is_host(ok)) << ok;
    for (const char* bad : {"", "a/b", "a b", "-a.com", "a-.com", "a..b", ".a", "a.", "1.2.3.4:80", "[::1]", "a@b",
                            "a%2Fb", "a?b", "a#b", "é.com"})
        EXPECT_FALSE(zeri::util::is_host(bad)) << bad;
    // DNS allows 253 characters for a name and 63 for a label. This text breaks both limits, so it
    // does not show which one refused it.
    EXPECT_FALSE(zeri::util::is_host(std::string(254, 'a')));
    // An IPv6 address needs brackets here, or its own colons could not be told from the one before
    // the port.
    EXPECT_EQ(sv::url_authority("::1", 80), "[::1]:80");
    EXPECT_EQ(sv::url_authority("h", 65535), "h:65535");
}

// Reading a request checks its fields but leaves the times as they were sent: "08.00.00" comes
// back with its dots, and turning it into a moment is left to read_window. Unknown keys such as x
// are ignored.
TEST(SyncPlan, StartRequests) {
    const auto full = sv::read_sync_request(
        R"({"ip_addr":"10.0.0.1","port":8080,"app_name":"cams","stream_name":"s 1","date":"20240615","start_time":"08.00.00","end_time":"09:00:00","x":1})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->ip_addr, "10.0.0.1");
    EXPECT_EQ(full->port, 8080);
    EXPECT_EQ(full->app_name, "cams");
    EXPECT_EQ(full->stream_name, "s 1");
    EXPECT_EQ(full->start_time, "08.00.00");
    // app_name of another kind means the default
    const auto defaulted = sv::read_sync_request(
        R"({"ip_addr":"h","port":1,"app_name":5,"stream_name":"s","date":"20240615","start_time":"08:00:00","end_time":"09:00:00"})");
    // Only an app_name of the wrong kind falls back to "live". One that is text but unfit as a
    // path part, such as "a/b", is refused below.
    ASSERT_TRUE(defaulted);
    EXPECT_EQ(defaulted->app_name, "live");
    for (const char* bad : {
             "", "[]", R"({"port":1,"stream_name":"s","date":"20240615","start_time":"08:00:00","end_time":"09:00:00"})",
             R"({"ip_addr":"h","port":65536,"stream_name":"s","date":"20240615","start_time":"08:00:00","end_time":"09:00:00"})",
             R"({"ip_addr":"h","port":true,"stream_name":"s","date":"20240615","start_time":"08:00:00","end_time":"09:00:00"})",
             R"({"ip_addr":"h","port":1,"stream_name":"","date":"20240615","start_time":"08:00:00","end_time":"09:00:00"})",
             R"({"ip_addr":"h","port":1,"stream_name":"s\u0000","date":"20240615","start_time":"08:00:00","end_time":"09:00:00"})",
             R"({"ip_addr":"h","port":1,"stream_name":"s","date":"20240615","start_time":"08:00:00"})",
             R"({"ip_addr":"h","port":1,"stream_name":"s","date":"20240615","start_time":"08:00:00","end_time":"09:00:00 "})",
             R"({"ip_addr":"h","port":1,"app_name":"a/b","stream_name":"s","date":"20240615","start_time":"08:00:00","end_time":"09:00:00"})",
         })
        EXPECT_FALSE(sv::read_sync_request(bad)) << bad;
}

// Dates and times are wall-clock values in the process's time zone, so the test pins one. Berlin
// is at UTC+2 in June: 10:00:00 is 08:00 UTC, or 1718438400000 ms, and the end lies 120000 ms
// later.
TEST(SyncPlan, Windows) {
    zeri::test::ScopedTz tz("Europe/Berlin");
    const auto w = sv::read_window("20240615", "10:00:00", "10:02:00");
    ASSERT_TRUE(w);
    EXPECT_EQ(static_cast<std::uint64_t>(w->start), zeri::test::local_ms(2024, 6, 15, 10, 0, 0));
    // The same end bound as the peer's search: millisecond 0 of the end second.
    EXPECT_EQ(static_cast<std::uint64_t>(w->end), zeri::test::local_ms(2024, 6, 15, 10, 2, 0));
    // The characters between the digit pairs may be anything, here dots and the letter x.
    EXPECT_TRUE(sv::read_window("20240615", "08.00.00", "08x00x01"));
    // Most of these texts have the proper eight bytes, so a check of length alone would let them
    // through: "2024-1-1", "2024061+", "+1:00:00", and the two-byte é in place of the hour. The
    // others step just outside a range, such as month 13, day 00, hour 24 or second 60.
    for (auto [d, s] : std::initializer_list<std::pair<const char*, const char*>>{
             {"2024-1-1", "10:00:00"}, {"20241301", "10:00:00"}, {"20240600", "10:00:00"}, {"20240615", "24:00:00"},
             {"20240615", "10:60:00"}, {"20240615", "10:00:60"}, {"2024061+", "10:00:00"}, {"20240615", "+1:00:00"},
             {"20240615", "\xC3\xA9:00:00"}, {"2024", "10:00:00"}})
        EXPECT_FALSE(sv::read_window(d, s, "10:00:00")) << d << " " << s;
}

TEST(SyncPlan, PeerLists) {
    // Text that does not parse has its own error, apart from valid JSON that lists nothing.
    EXPECT_EQ(sv::read_peer_list("nope").error(), sv::PeerListError::NotJson);
    for (const char* none : {"{}", R"({"list":[]})", R"({"list":{}})", "[1]", "null"})
        EXPECT_EQ(sv::read_peer_list(none).error(), sv::PeerListError::NoFiles) << none;
    // Neither the peer's code nor the entries are judged at this stage: both 1 and {} are counted.
    // Unfit entries are dropped later, by select_peer_files.
    EXPECT_EQ(sv::read_peer_list(R"({"code":500,"list":[1,{}]})")->size(), 2u);
}

// The last two parts of file_path become publish and record, and file_name must be a single part.
// This keeps a peer's text from leading out of the directory it is joined to.
TEST(SyncPlan, PeerFilesAreSingleSafeNames) {
    const auto f = sv::read_peer_file(bj::parse(R"({"file_name":"F.ts","file_path":"/usr/local/nvr/live/cam1/P/R","duration":1})"));
    // The streamed error() is evaluated only when the assertion fails, which matters because a
    // result that holds a value has no error to read.
    ASSERT_TRUE(f) << f.error();
    EXPECT_EQ(f->publish, "P");
    EXPECT_EQ(f->record, "R");
    EXPECT_EQ(f->file_name, "F.ts");
    EXPECT_EQ(f->file_path, "/usr/local/nvr/live/cam1/P/R");
    EXPECT_TRUE(sv::read_peer_file(bj::parse(R"({"file_name":"F","file_path":"P/R"})")));
    // "/P/R/" fails because its last part is empty, and "/R" and "//R" because nothing stands
    // before R. "removed" and "sync" are refused as publish names even though they are well
    // formed.
    for (const char* bad : {
             R"({"file_name":"F"})", R"({"file_path":"/P/R"})", R"({"file_name":1,"file_path":"/P/R"})", "[]", "null",
             R"({"file_name":"../F","file_path":"/P/R"})", R"({"file_name":"..","file_path":"/P/R"})",
             R"({"file_name":"","file_path":"/P/R"})", R"({"file_name":"a/b","file_path":"/P/R"})",
             R"({"file_name":"F","file_path":"/P/R/"})", R"({"file_name":"F","file_path":"/P/.."})",
             R"({"file_name":"F","file_path":"/../R"})", R"({"file_name":"F","file_path":"R"})",
             R"({"file_name":"F","file_path":"/R"})", R"({"file_name":"F","file_path":"//R"})",
             R"({"file_name":"F","file_path":"/x/removed/R"})", R"({"file_name":"F","file_path":"/x/sync/R"})",
             R"({"file_name":"F\n","file_path":"/P/R"})", R"({"file_name":"F","file_path":"/P/R\u0000"})",
         })
        EXPECT_FALSE(sv::read_peer_file(bj::parse(bad))) << bad;
}

// Only what our own search lists for the stream's window is taken from a peer's list.
TEST(SyncPlan, PeerFilesOfTheStreamsWindowOnly) {
    // The names in the paths hold local times, so they must be read in the same zone as the
    // window.
    zeri::test::ScopedTz tz("Europe/Berlin");
    const auto window = sv::read_window("20240615", "10:00:00", "10:02:00");
    ASSERT_TRUE(window);
    const std::string in = "20240615_095000_000/20240615_1000";  // a publish that runs into the window
    // The name gives the segment's start and end, 10:00:00.000 to 10:00:01.000. The start decides:
    // 100159_999 is taken although it ends after the window, while 100200_000 is not, since the
    // window's end is exclusive.
    const std::string seg = "100000_000_100001_000.ts";
    const struct {
        std::string path, name;
        bool taken;
    } rows[] = {
        {"/r/live/cam/" + in, seg, true},
        {"/r/live/cam/20240615_100100_000/20240615_1000", "100100_000_100200_000.ts", true},
        {"live/cam/" + in, "100159_999_100300_000.ts", true},  // a relative root, the last millisecond
        {"/r/live/cam/" + in, "100000_000_100001_000", true},  // any extension, none too
        // another stream or application
        {"/r/live/cam2/" + in, seg, false},
        {"/r/vod/cam/" + in, seg, false},
        {"/r/xlive/cam/" + in, seg, false},
        {"/live/cam/r/live/cam/" + in, seg, true},
        {"/r/live/cam/cam/" + in, seg, false},
        {"/live/" + in, seg, false},
        {in, seg, false},
        // paths that are not plain text
        {"/r\u0001/live/cam/" + in, seg, false},
        {"/r\n/live/cam/" + in, seg, false},
        {"/r\t/live/cam/" + in, seg, false},
        {"/r\u007f/live/cam/" + in, seg, false},
        // outside the window: the file, its record-start hour, its publish
        {"/r/live/cam/" + in, "100200_000_100300_000.ts", false},
        {"/r/live/cam/" + in, "095000_000_100000_000.ts", false},
        {"/r/live/cam/20240615_095000_000/20240615_1030", "103000_000_103001_000.ts", false},
        {"/r/live/cam/20240615_095000_000/20240615_0800", seg, false},
        {"/r/live/cam/20240615_103000_000/20240615_1000", seg, false},
        {"/r/live/cam/20240614_100000_000/20240614_1000", seg, false},
        // an earlier publish than the latest one before the window
        {"/r/live/cam/20240615_090000_000/20240615_0900", seg, false},
        // names that are no recording names
        {"/r/live/cam/P/20240615_1000", seg, false},
        {"/r/live/cam/20240615_095000_000/R", seg, false},
        {"/r/live/cam/" + in, "notes.ts", false},
        {"/r/live/cam/" + in, "100000_000_09_000.ts", false},
        {"/r/live/cam/" + in, "100001_000_100000_000.ts", false},
        {"/r/live/cam/" + in, "../" + seg, false},
        {"/r/live/cam/removed/" + in, seg, false},
    };
    bj::array list;
    std::vector<std::string> taken;
    std::size_t skipped = 0;
    // The expected files and the skipped count are built from the same table as the peer's list,
    // so a new row needs no other change.
    for (const auto& r : rows) {
        list.push_back(bj::object{{"file_name", r.name}, {"file_path", r.path}});
        if (r.taken) taken.push_back(r.path + "/" + r.name);
        else ++skipped;
    }
    // An entry that is not an object is counted as skipped and does not spoil the rest of the
    // list.
    list.push_back(1);
    ++skipped;
    const auto chosen = sv::select_peer_files(list, "live", "cam", *window);
    std::vector<std::string> got;
    for (const auto& f : chosen.files) got.push_back(f.file_path + "/" + f.file_name);
    // The comparison is ordered, so the chosen files must keep the order of the peer's list.
    EXPECT_EQ(got, taken);
    EXPECT_EQ(chosen.skipped, skipped);

    // past the bound: the first ones are taken, the rest counted
    const auto first = sv::select_peer_files(list, "live", "cam", *window, 2);
    // Both of the first two rows are fit, so they fill the bound of 2. Of the 30 entries the other
    // 28 count as skipped, whether unfit or merely past the bound; without the bound 5 are taken
    // and 25 skipped.
    ASSERT_EQ(first.files.size(), 2u);
    EXPECT_EQ(first.files[1].file_name, rows[1].name);
    EXPECT_EQ(first.skipped, list.size() - 2);
    EXPECT_TRUE(sv::select_peer_files(list, "live", "other", *window).files.empty());
}

// A size that is absent or unusable leaves the optional empty, which stays distinct from a listed
// size of 0.
TEST(SyncPlan, PeerFilesKeepAListedSize) {
    const struct {
        const char* entry;
        std::optional<std::uint64_t> size;
    } rows[] = {
        {R"({"file_name":"F","file_path":"/P/R","file_size":500})", 500},
        {R"({"file_name":"F","file_path":"/P/R","file_size":0})", 0},
        {R"({"file_name":"F","file_path":"/P/R","file_size":18446744073709551615})", 18446744073709551615ull},
        {R"({"file_name":"F","file_path":"/P/R"})", std::nullopt},
        {R"({"file_name":"F","file_path":"/P/R","file_size":-1})", std::nullopt},
        {R"({"file_name":"F","file_path":"/P/R","file_size":5.5})", std::nullopt},
        {R"({"file_name":"F","file_path":"/P/R","file_size":"500"})", std::nullopt},
    };
    for (const auto& r : rows) {
        const auto f = sv::read_peer_file(bj::parse(r.entry));
        // A bad file_size does not refuse the entry; only the size is lost.
        ASSERT_TRUE(f) << r.entry;
        EXPECT_EQ(f->size, r.size) << r.entry;
    }
}

// What is free less what is to be written must be at least the larger of 1 GiB and a twentieth of
// the disk, rounded up. For a total of 40 GiB + 1 that is 2 GiB + 1. The rows with more to write
// than is free, and those near UINT64_MAX, catch arithmetic that wraps around.
TEST(SyncPlan, StagingKeepsTheDiskReserve) {
    // The 64-bit operand carries the width into 1000 * GiB, which would overflow an int.
    constexpr std::uint64_t GiB = std::uint64_t{1} << 30, T = 1000 * GiB;
    const struct {
        std::uint64_t free, total, writing;
        bool ok;
    } rows[] = {
        // 5 % of a large disk is the bound: 50 GiB of 1000
        {100 * GiB, T, 1, true},
        {50 * GiB + 100, T, 100, true},
        {50 * GiB + 100, T, 101, false},
        {50 * GiB, T, 0, true},
        {50 * GiB - 1, T, 0, false},
        // 1 GiB on a small one
        {2 * GiB, 4 * GiB, GiB, true},
        {2 * GiB, 4 * GiB, GiB + 1, false},
        {GiB - 1, 4 * GiB, 0, false},
        // 5 % of a total that 20 does not divide: the reserve rounds up
        {2 * GiB + 1, 40 * GiB + 1, 0, true},
        {2 * GiB, 40 * GiB + 1, 0, false},
        // more than is free, and figures at the ends of the range
        {GiB, 2 * GiB, 2 * GiB, false},
        {0, 0, 0, false},
        {UINT64_MAX, UINT64_MAX, 0, true},
        {UINT64_MAX, UINT64_MAX, UINT64_MAX, false},
        {UINT64_MAX / 20 + 1, UINT64_MAX, 0, true},
        {UINT64_MAX / 20 + 1, UINT64_MAX, 1, false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(sv::leaves_disk_reserve(r.free, r.total, r.writing), r.ok)
            << r.free << " " << r.total << " " << r.writing;
}

// The last three parts become publish, record and name, while absolute keeps the whole path. Too
// few parts, an empty part as in "/P//F.ts", or ".." in the publish place give no result.
TEST(SyncPlan, LocalFiles) {
    const auto f = sv::read_local_file("/rec/live/cam/P/R/F.ts");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->absolute, "/rec/live/cam/P/R/F.ts");
    EXPECT_EQ(f->publish, "P");
    EXPECT_EQ(f->record, "R");
    EXPECT_EQ(f->name, "F.ts");
    for (const char* bad : {"F.ts", "/F.ts", "/R/F.ts", "R/F.ts", "/P/R/", "/P//F.ts", "/a/../R/F"})
        EXPECT_FALSE(sv::read_local_file(bad)) << bad;
}

}  // namespace server_admin_test
