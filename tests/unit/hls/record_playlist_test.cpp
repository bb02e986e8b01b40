// Playlists of a live stream's recordings: the time window, the three levels of the recording
// tree, the segment URLs and the playlist text.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <ctime>

#include "hls/playlist.h"
#include "support/process.h"
#include "support/scoped_tz.h"

// Named, not anonymous: the test files are compiled in batches.
namespace record_playlist_test {

namespace hls = zeri::hls;

TEST(VodRecording, TimeWindowFromTheQuery) {
    using R = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
    // Parameters apply in the order they come: duration is added to the start known so far, so
    // after start_time=1000 it gives 1500, but before it 0 + 500. Unknown names are skipped, even
    // without a value, while a known one with a missing, malformed or overflowing number voids the
    // whole window. 18446744073709551616 is 2^64, one too many, and the row after it overflows
    // only in the addition.
    const std::pair<const char*, R> cases[] = {
        {"start_time=1000&end_time=2000", R({1000, 2000})},
        {"start_time=1000&duration=500", R({1000, 1500})},
        {"duration=500&start_time=1000", R({1000, 500})},
        {"start_time=+5&end_time=6", R({5, 6})},
        {"x=1&y", R({0, 0})},
        {"", R({0, 0})},
        {"start_time=-1", std::nullopt},
        {"start_time=", std::nullopt},
        {"start_time=+", std::nullopt},
        {"start_time", std::nullopt},
        {"end_time=1x", std::nullopt},
        {"end_time=18446744073709551616", std::nullopt},
        {"start_time=18446744073709551615&duration=1", std::nullopt},
        {"start_time=1&start_time=2&end_time=3", R({2, 3})},
    };
    for (const auto& [query, range] : cases) EXPECT_EQ(hls::get_time_range_from_query_str(query), range) << query;
}

using zeri::test::local_ms;

TEST(VodRecording, SelectsTheFilesOfTheWindow) {
    zeri::test::TempDir tmp;
    const std::string stream = (tmp.path() / "nvr/live/cam1").string();
    // The levels are publish time, period and file; a file name holds the start and end time of
    // day with milliseconds, and its date comes from the folders. The first file would fit the
    // window by its times, but its publish is ruled out before its files are looked at.
    const char* files[] = {
        // an earlier publish: not the latest before the start, never searched
        "20240115_080000_000/20240115_1000/103005_000_103015_000.ts",
        // the latest publish before the start
        "20240115_090000_000/20240115_0900/102955_000_103005_000.ts",  // one hour before the start's hour: searched
        "20240115_090000_000/20240115_0858/102955_000_103005_000.ts",  // 62 minutes before: not searched
        // a publish inside the window
        "20240115_103000_000/20240115_1030/102950_000_103000_000.ts",  // ends at the start: out
        "20240115_103000_000/20240115_1030/103000_000_103010_000.ts",
        "20240115_103000_000/20240115_1030/103450_000_103500_000.ts",
        "20240115_103000_000/20240115_1030/103500_000_103510_000.ts",  // starts at the end: out
        "20240115_103000_000/20240115_1030/103010_000_103020_000.mp4",
        "20240115_103000_000/20240115_1030/10301x_000_103020_000.ts",
        "20240115_103000_000/20240115_1030/103060_000_103070_000.ts",  // second 60
        "20240115_103000_000/bad_name/103000_000_103010_000.ts",
        // a publish after the end
        "20240115_110000_000/20240115_1100/110000_000_110010_000.ts",
    };
    // One byte of content is enough: selection and durations rest on the names alone.
    for (const char* f : files) tmp.write(std::filesystem::path("nvr/live/cam1") / f, "x");
    // A directory named like a recording inside the window must not be listed.
    std::filesystem::create_directories(stream + "/20240115_103000_000/20240115_1030/103001_000_103002_000.ts");

    // Folder and file names are in local time, so the window is built from local time too.
    const auto start = local_ms(2024, 1, 15, 10, 30, 0), end = local_ms(2024, 1, 15, 10, 35, 0);
    auto list = hls::get_ts_list_from_nvr(stream, start, end);
    // The comparison includes the order, oldest first. The first file begins before the window and
    // is kept because it runs 5 s into it.
    EXPECT_EQ(list, (std::vector<std::string>{
                        stream + "/20240115_090000_000/20240115_0900/102955_000_103005_000.ts",
                        stream + "/20240115_103000_000/20240115_1030/103000_000_103010_000.ts",
                        stream + "/20240115_103000_000/20240115_1030/103450_000_103500_000.ts",
                    }));

    // The paths are rewritten in place, and the playlist is then made from the links, so the
    // durations must still be readable from the last part of each link.
    hls::change_file_path_to_download_url(list, stream, "live", "cam1");
    EXPECT_EQ(list[0], "/darar_nvr/live/cam1/20240115_090000_000/20240115_0900/102955_000_103005_000.ts");
    const auto text = hls::make_playlist_from_record_file(list);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "#EXTM3U\r\n#EXT-X-VERSION:3\r\n#EXT-X-TARGETDURATION:10\r\n#EXT-X-MEDIA-SEQUENCE:0\r\n"
                     "#EXTINF:10,\r\n" + list[0] + "\r\n#EXTINF:10,\r\n" + list[1] + "\r\n#EXTINF:10,\r\n" + list[2] +
                     "\r\n#EXT-X-ENDLIST");

    // A missing directory and a window that ends before it starts give an empty list, not an
    // error.
    EXPECT_TRUE(hls::get_ts_list_from_nvr(stream + "/missing", start, end).empty());
    EXPECT_TRUE(hls::get_ts_list_from_nvr(stream, end, start).empty());
}

TEST(VodRecording, FilesPastMidnight) {
    zeri::test::TempDir tmp;
    const std::string stream = (tmp.path() / "s").string();
    // The end time of day, 00:00:10.500, is smaller than the start, 23:59:50, so it belongs to the
    // next day: 10 s before midnight and 10.5 s after make 20.5 s.
    tmp.write("s/20240101_230000_000/20240101_2359/235950_000_000010_500.ts", "x");
    // The window opens on the next date, so the search has to reach back into the folder of the
    // day before.
    const auto start = local_ms(2024, 1, 2, 0, 0, 0), end = local_ms(2024, 1, 2, 0, 5, 0);
    auto list = hls::get_ts_list_from_nvr(stream, start, end);
    ASSERT_EQ(list.size(), 1u);
    hls::change_file_path_to_download_url(list, stream, "a", "s");
    const auto text = hls::make_playlist_from_record_file(list);
    ASSERT_TRUE(text);
    // The target is the longest duration rounded, 20.5 to 21, while the segment keeps its exact
    // length.
    EXPECT_NE(text->find("#EXT-X-TARGETDURATION:21\r\n#EXT-X-MEDIA-SEQUENCE:0\r\n#EXTINF:20.5,\r\n"), std::string::npos);
    // The window after the file's end leaves it out.
    EXPECT_TRUE(hls::get_ts_list_from_nvr(stream, local_ms(2024, 1, 2, 0, 0, 11), end).empty());
}

TEST(VodRecording, UrlsAndUnreadableNames) {
    // Backslashes become slashes, and a path outside the stream directory stays as it is. The
    // directory is matched as plain text, so /r/a/sX/y also counts as below /r/a/s.
    std::vector<std::string> list = {"/r/a/s\\p\\d\\101010_000_101020_040.ts", "/other/x.ts", "/r/a/sX/y"};
    hls::change_file_path_to_download_url(list, "/r/a/s", "a", "s");
    EXPECT_EQ(list, (std::vector<std::string>{"/darar_nvr/a/s/p/d/101010_000_101020_040.ts", "/other/x.ts",
                                              "/darar_nvr/a/s/X/y"}));
    // From 10:10:10.000 to 10:10:20.040 is 10.04 s; the milliseconds must survive into the text.
    const auto text = hls::make_playlist_from_record_file({list[0]});
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("#EXTINF:10.04,"), std::string::npos);
    // A name that holds no times fails the whole playlist instead of being left out.
    EXPECT_FALSE(hls::make_playlist_from_record_file({"/a/short.ts"}));
}

}  // namespace record_playlist_test
