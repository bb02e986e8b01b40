// The pure steps of a recording synchronisation: reading the start request, the window, the
// peer's list of files and the names it gives. Everything from the peer is untrusted.
#pragma once
#include <boost/json.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zeri::rs::server {

// Record root of an application whose record setting names none.
inline constexpr std::string_view kDefaultRecordRoot = "/usr/local/nvr";

struct SyncRequest {
    std::string ip_addr;
    std::uint16_t port = 0;
    std::string app_name = "live";
    std::string stream_name;
    std::string date, start_time, end_time;
};

// The start body, or nothing when it is refused (400 "invalid request!").
std::optional<SyncRequest> read_sync_request(std::string_view body);

// "host:port" for a URL, an IPv6 literal in brackets.
std::string url_authority(std::string_view host, std::uint16_t port);

// Milliseconds since the epoch of the window's start (millisecond 0 of the start second) and end
// (millisecond 0 of the end second, as the peer's recording search bounds it); nothing when a
// field is no number or the date and times name no local instant.
struct Window {
    std::int64_t start = 0, end = 0;
};
std::optional<Window> read_window(std::string_view date, std::string_view start_time, std::string_view end_time);

// The `list` of the peer's search answer.
enum class PeerListError { NotJson, NoFiles };
std::expected<boost::json::array, PeerListError> read_peer_list(std::string_view body);

// One file the peer listed: its directory there, its name, the publish (K) and record-start (L)
// directory names that place it here, and its length in bytes when the list gives one.
struct PeerFile {
    std::string file_path, file_name, publish, record;
    std::optional<std::uint64_t> size;
};
// Why an entry is skipped, or the file. Every name is one safe path component.
std::expected<PeerFile, std::string> read_peer_file(const boost::json::value& entry);

// At most this many of a peer's files are taken for one synchronisation.
inline constexpr std::size_t kMaxPeerFiles = 100000;
// The files of the peer's list that our own recording search lists for `app`/`stream` in the
// window, in the list's order, the first `most` of them; `skipped` counts every other entry.
struct PeerSelection {
    std::vector<PeerFile> files;
    std::size_t skipped = 0;
};
// An entry is taken when read_peer_file takes it, its `file_path` is plain text (no control
// character) ending in /`app`/`stream`/publish/record, and the search's rule lists its names for
// the window (publish directories by the other entries taken).
PeerSelection select_peer_files(const boost::json::array& list, std::string_view app, std::string_view stream,
                                const Window& window, std::size_t most = kMaxPeerFiles);

// Staging never takes the file system of the sync directory below this, nor below 5 % of its size.
inline constexpr std::uint64_t kDiskReserveBytes = std::uint64_t{1} << 30;
// Whether writing `writing` more bytes leaves the reserve free, `free` and `total` being what the
// file system reports of the space an unprivileged writer may use and of its size.
bool leaves_disk_reserve(std::uint64_t free, std::uint64_t total, std::uint64_t writing);

// One local file of the window and where it sits in the tree.
struct LocalFile {
    std::string absolute, publish, record, name;
};
// From a full path as the recording index gives it; nothing when it has no publish and
// record-start level.
std::optional<LocalFile> read_local_file(std::string_view path);

}  // namespace zeri::rs::server
