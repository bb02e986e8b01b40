// HLS playback sessions of the video-on-demand server; the console counts its audience from them.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <set>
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

    // Opens the session of `client` (its address, forwarded or not) that came in over a connection
    // from `peer` (the socket's address), replacing any of the same id. A client at its bound
    // loses its least recently used session first. When all clients together are at theirs, the
    // least recently used session of the peer holding the most goes (of those holding equally
    // many, the one whose least recent is oldest): a peer that makes up client addresses pushes
    // out its own sessions, not those of others. Behind one proxy it is the least recent of all.
    void put(std::string id, M3u8Session session, std::string client = {}, std::string peer = {});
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
        std::string peer;
        std::uint64_t used = 0;  // when last opened or touched, in uses of the list: orders peers
        Order::iterator in_all;
        Order::iterator in_client;
        Order::iterator in_peer;
    };
    using Map = std::unordered_map<std::string, Entry>;
    using Orders = std::unordered_map<std::string, Order>;
    // A peer's place in line for the next eviction: most sessions first, then the oldest least
    // recent one. No two peers share a session, so no two ranks are equal.
    struct Rank {
        std::size_t sessions;
        std::uint64_t oldest;
        const std::string* peer;  // key in `by_peer_`
        bool operator<(const Rank& o) const {
            return sessions != o.sessions ? sessions > o.sessions : oldest < o.oldest;
        }
    };

    Rank rank_of(const Orders::value_type& peer) const;
    // The peer's rank is taken out before its order changes and put back after.
    void unrank(Orders::iterator peer);
    void rerank(Orders::iterator peer);
    // Unlinks the session from every order; the caller erases it from the map.
    void unlink(Map::iterator it);
    Map::iterator erase(Map::iterator it);
    void evict_least_recent(const Order& order);

    const std::size_t per_client_;
    const std::size_t total_;
    mutable std::mutex mu_;
    Map sessions_;
    Order order_;
    Orders by_client_;
    Orders by_peer_;
    std::set<Rank> ranks_;
    std::uint64_t uses_ = 0;
};

VodSessionList& VOD_SESSION_LIST();

}  // namespace zeri::common
