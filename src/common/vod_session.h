// HLS playback sessions of the video-on-demand server; the console counts its audience from them.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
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

// Sessions one client address may hold, and all clients together: far above any real audience,
// they only keep a client that opens playlists in a loop from filling memory until the sweep.
inline constexpr std::size_t kVodSessionsPerClient = 1000;
inline constexpr std::size_t kVodSessionsTotal = 100000;

class VodSessionList {
public:
    explicit VodSessionList(std::size_t per_client = kVodSessionsPerClient, std::size_t total = kVodSessionsTotal);

    // Opens the session of `client` (its address), replacing any of the same id. A client at its
    // bound loses its least recently used session first, and when all clients together are at
    // theirs, the least recently used of all goes.
    void put(std::string id, M3u8Session session, std::string client = {});
    // Copy of the session with its last access moved to `now`.
    std::optional<M3u8Session> touch(const std::string& id, std::chrono::steady_clock::time_point now);
    std::optional<M3u8Session> get(const std::string& id) const;
    bool remove(const std::string& id);
    // Removes every session last accessed `idle` or more before `now`; returns how many.
    std::size_t remove_idle(std::chrono::steady_clock::time_point now,
                            std::chrono::steady_clock::duration idle = kVodSessionTimeout);
    std::size_t size() const;
    // Runs `fn` on every session in the map's order under the lock: the sessions of one instant.
    // Playlist and segment requests wait meanwhile, so keep it short and do no I/O in it.
    void for_each(const std::function<void(const std::string& id, const M3u8Session&)>& fn) const;
    void clear();

private:
    // Session ids, as the keys of `sessions_` (their nodes stay where they are), least recently
    // used first.
    using Order = std::list<const std::string*>;
    struct Entry {
        M3u8Session session;
        std::string client;
        Order::iterator in_all;
        Order::iterator in_client;
    };
    using Map = std::unordered_map<std::string, Entry>;

    // Unlinks the session from both orders; the caller erases it from the map.
    void unlink(Map::iterator it);
    Map::iterator erase(Map::iterator it);
    void evict_least_recent(const Order& order);

    const std::size_t per_client_;
    const std::size_t total_;
    mutable std::mutex mu_;
    Map sessions_;
    Order order_;
    std::unordered_map<std::string, Order> by_client_;
};

VodSessionList& VOD_SESSION_LIST();

}  // namespace zeri::common
