// The console's file browser of a video-on-demand application and the playback link of a file.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"

namespace zeri::ws::vod {

// Query of the listing: the directory below `storage_dir`, "" for the root, else "/" + its path.
struct DirInfo {
    std::string dir;
};

struct VideoFile {
    bool is_directory = false;  // links followed
    std::string name;
};

struct FileListMessage {
    std::uint16_t code = 200;
    std::uint16_t page = 0;
    std::uint16_t total_page = 0;
    std::uint16_t total_count = 0;
    std::string relative_path;  // the `dir` asked for, as received
    std::string sep = "/";
    std::vector<VideoFile> list;
};

// Body of the detail route: the file's directory below `storage_dir` (may be empty) and its name.
struct FileDir {
    std::string dir;
    std::string file;
};

struct FileDetail {
    std::uint16_t code = 200;
    std::uint64_t size = 0;
    std::string mtime;       // local "Y-MM-DD HH:MM:SS"; empty when the system keeps none
    std::string birth_time;  // the same; the mtime text when the system keeps none
    std::string url;
};

inline constexpr std::uint16_t kPageSize = 20;

// Every entry of an opened directory in the order the system gives them. Entries that can not be
// read, and names that are not UTF-8 (a JSON reply can not carry them), are left out.
std::vector<VideoFile> read_listing(std::filesystem::directory_iterator it);

// One page of 20 of `entries`: count c (saturated at 65535), t = ceil(c / 20) pages, p =
// min(t, page). Up to one page every entry is listed; else entries (p - 1) * 20 up to
// min(p * 20, c), page 0 taken as the first. `relative_path` is left to the caller.
FileListMessage filter_files(std::vector<VideoFile> entries, std::uint16_t page);

// The playlist link of `file` in `dir`: `base_url` (ends with "/") + app + "/" + R +
// "/playlist.m3u8", R being `file` alone for an empty `dir`, else `dir` with "\" turned into "/"
// and its leading "/" dropped, "/" and `file`. With `token`: "?dararSecurityToken=" +
// MD5(shared_key + app + R + E) + "&dararExpiredTime=" + E, E the Unix time an hour after `now`
// in lower-case hexadecimal.
std::string make_hls_url(std::string_view base_url, std::string_view app, std::string_view dir, std::string_view file,
                         bool token, std::string_view shared_key,
                         std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// GET /v1/apps/{app_name}/files/{page}?dir=...
net::Task<net::Response> list(net::Request& req);
// POST /v1/apps/{app_name}/file/detail
net::Task<net::Response> detail(net::Request& req);

}  // namespace zeri::ws::vod
