// Playlist requests: the playlist of a stored media file (with its segment index and session) and
// the playlist of a live stream's recordings over a time window.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "file_format/file.h"
#include "file_format/ts/segment.h"
#include "hls/answer.h"
#include "net/http.h"

namespace zeri::hls {

// Answers a path that ends in "/playlist.m3u8"; `peer_ip` is the connection's address.
net::Task<Answer> handle_m3u8(std::string path, std::string query, std::string client_ip, std::string peer_ip);

// A fresh session id: 22 characters of [0-9A-Za-z] from the system's random source.
std::string generate_session_id();

// The four settings of a playlist, read by key from the application's document with their defaults.
struct PlaylistSettings {
    std::uint32_t segment_duration = 10000;  // ms
    std::uint32_t max_count_detect_packet = 20000;
    std::uint32_t skip_packet_pace = 2000;
    std::uint8_t version = 3;
};
PlaylistSettings playlist_settings(const boost::json::value& doc);

// The durations of the segments of a TS or MP4 file, in order, building and caching the file's
// index (keyed by `path` and the file's identity) when needed: a TS index cached for the file as
// it is now is used as it is, an MP4 one is cut again. Another extension gives an empty index. The
// error is a short text for the log, not for the player.
std::expected<std::vector<float>, std::string> make_segment(file_format::MediaFile file, const std::string& path,
                                                            std::string extension, std::uint32_t segment_duration,
                                                            std::uint32_t max_count_detect_packet,
                                                            std::uint32_t skip_packet_pace);

// make_segment run on the blocking pool, so that reading a file of gigabytes holds up no other
// connection of the HTTP worker. The cached TS index of the file as it is now is answered at once,
// and a TS file is indexed by one request at a time (the others wait for it).
net::Task<std::expected<std::vector<float>, std::string>> segment_index(file_format::MediaFile file, std::string path,
                                                                        std::string type, PlaylistSettings settings);

// The cached TS segment list of the file as `identity` describes it, null when there is none or
// the file's program tables were let go of: a list cuts no segment without them.
std::shared_ptr<const std::vector<file_format::ts::Segment>> cached_ts_index(const std::string& path,
                                                                             const file_format::FileIdentity& identity);

// The text of playlist.m3u8. The target duration is at least the rounded longest segment and at
// least 1.
std::string make_playlist(const std::string& session_id, std::uint8_t version, std::uint32_t segment_duration,
                          const std::vector<float>& segments, const std::string& key_url);

// ---- recordings ----
// (start, end) in epoch milliseconds from "start_time", "end_time" and "duration"; nullopt when a
// value is not an unsigned decimal number.
std::optional<std::pair<std::uint64_t, std::uint64_t>> get_time_range_from_query_str(std::string_view query);
// The sorted paths of the recorded segment files below `stream_dir` that overlap (start, end).
std::vector<std::string> get_ts_list_from_nvr(const std::string& stream_dir, std::uint64_t start, std::uint64_t end);
// Each path below `stream_dir` becomes "/darar_nvr/<app>/<stream>/<rest>".
void change_file_path_to_download_url(std::vector<std::string>& list, const std::string& stream_dir,
                                      const std::string& app_name, const std::string& stream_name);
// The playlist of recorded files, one segment per URL; nullopt when a file name does not read.
std::optional<std::string> make_playlist_from_record_file(std::vector<std::string> urls);
// The three above in turn: the playlist of the recordings below `stream_dir` that overlap
// (start, end); nothing when none does. A month of recordings is a quarter of a million files.
std::optional<std::string> record_playlist_text(const std::string& stream_dir, const std::string& app_name,
                                                const std::string& stream_name, std::uint64_t start, std::uint64_t end);

}  // namespace zeri::hls
