// HLS playback sessions of the video-on-demand server; the console counts its audience from them.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace zeri::common {

struct M3u8Session {
    std::string app_name;
    std::string relative_path;  // the media file below the application's storage directory
    std::string aes_key;        // key text of the file's key document; empty when not encrypted
    std::chrono::steady_clock::time_point last_access;
};

// A session idle this long is removed.
inline constexpr std::chrono::seconds kVodSessionTimeout{30};

class VodSessionList {
public:
    void put(std::string id, M3u8Session session);
    // Copy of the session with its last access moved to `now`.
    std::optional<M3u8Session> touch(const std::string& id, std::chrono::steady_clock::time_point now);
    std::optional<M3u8Session> get(const std::string& id) const;
    bool remove(const std::string& id);
    // Removes every session last accessed kVodSessionTimeout or more before `now`; returns how many.
    std::size_t remove_idle(std::chrono::steady_clock::time_point now);
    std::size_t size() const;
    // Runs `fn` on every session in the map's order under the lock: the sessions of one instant.
    // Playlist and segment requests wait meanwhile, so keep it short and do no I/O in it.
    void for_each(const std::function<void(const std::string& id, const M3u8Session&)>& fn) const;
    void clear();

private:
    mutable std::mutex mu_;
    std::unordered_map<std::string, M3u8Session> sessions_;
};

VodSessionList& VOD_SESSION_LIST();

}  // namespace zeri::common
