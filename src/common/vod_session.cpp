/*
 * Keeps playback sessions in memory under one mutex, bounded per client and in total. `sessions_`
 * owns the entries; three kinds of list (overall, per client, per peer) hold pointers to its keys,
 * least recently used first, and each entry remembers its place in all three. `ranks_` has one
 * rank per peer with sessions, and the first one names the peer that loses a session when the
 * total is reached. The helpers rely on the lock their public callers hold.
 */
#include "common/vod_session.h"

#include <algorithm>

namespace zeri::common {

// A limit of 0 becomes 1, so a limit that is reached always leaves a session to evict.
VodSessionList::VodSessionList(std::size_t per_client, std::size_t total)
    : per_client_(std::max<std::size_t>(per_client, 1)), total_(std::max<std::size_t>(total, 1)) {}

VodSessionList::Rank VodSessionList::rank_of(const Orders::value_type& peer) const {
    return {peer.second.size(), sessions_.find(*peer.second.front())->second.used, &peer.first};
}

// Finds the rank by computing it again, so it must run before the peer's list or its front
// session's `used` changes; afterwards the old rank would no longer be found.
void VodSessionList::unrank(Orders::iterator peer) { ranks_.erase(rank_of(*peer)); }

void VodSessionList::rerank(Orders::iterator peer) {
    if (peer->second.empty()) {
        by_peer_.erase(peer);
        return;
    }
    ranks_.insert(rank_of(*peer));
}

void VodSessionList::unlink(Map::iterator it) {
    Entry& e = it->second;
    order_.erase(e.in_all);
    auto mine = by_client_.find(e.client);
    mine->second.erase(e.in_client);
    if (mine->second.empty()) by_client_.erase(mine);
    auto peer = by_peer_.find(e.peer);
    unrank(peer);
    peer->second.erase(e.in_peer);
    rerank(peer);
}

VodSessionList::Map::iterator VodSessionList::erase(Map::iterator it) {
    unlink(it);
    return sessions_.erase(it);
}

void VodSessionList::evict_least_recent(const Order& order) {
    // The erase may destroy `order` itself along with its last session, so nothing reads it
    // afterwards.
    erase(sessions_.find(*order.front()));
}

void VodSessionList::put(std::string id, M3u8Session session, std::string client, std::string peer) {
    std::lock_guard lock(mu_);
    // An id put again leaves first and does not count against the limits: with `per_client_` 2 and
    // both held, replacing one evicts no other.
    if (auto it = sessions_.find(id); it != sessions_.end()) erase(it);
    if (auto mine = by_client_.find(client); mine != by_client_.end() && mine->second.size() >= per_client_)
        evict_least_recent(mine->second);
    if (sessions_.size() >= total_) evict_least_recent(by_peer_.find(*ranks_.begin()->peer)->second);
    auto [it, added] = sessions_.emplace(
        std::move(id), Entry{std::move(session), std::move(client), std::move(peer), ++uses_, {}, {}, {}});
    Entry& e = it->second;
    e.in_all = order_.insert(order_.end(), &it->first);
    // Looked up afresh: with `per_client_` 1 the eviction above has dropped the client's emptied
    // list.
    Order& mine = by_client_[e.client];
    e.in_client = mine.insert(mine.end(), &it->first);
    auto theirs = by_peer_.try_emplace(e.peer).first;
    // A new peer has no rank yet, and rank_of() needs a front element.
    if (!theirs->second.empty()) unrank(theirs);
    e.in_peer = theirs->second.insert(theirs->second.end(), &it->first);
    rerank(theirs);
}

std::optional<M3u8Session> VodSessionList::touch(const std::string& id, std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::nullopt;
    Entry& e = it->second;
    e.session.last_access = now;
    order_.splice(order_.end(), order_, e.in_all);
    Order& mine = by_client_.find(e.client)->second;
    mine.splice(mine.end(), mine, e.in_client);
    auto theirs = by_peer_.find(e.peer);
    unrank(theirs);
    e.used = ++uses_;
    theirs->second.splice(theirs->second.end(), theirs->second, e.in_peer);
    rerank(theirs);
    return e.session;
}

// Unlike touch(), leaves the eviction order and `last_access` alone.
std::optional<M3u8Session> VodSessionList::get(const std::string& id) const {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::nullopt;
    return it->second.session;
}

bool VodSessionList::remove(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return false;
    erase(it);
    return true;
}

std::size_t VodSessionList::remove_idle(std::chrono::steady_clock::time_point now,
                                       std::chrono::steady_clock::duration idle) {
    std::lock_guard lock(mu_);
    std::size_t removed = 0;
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        // The bound is inclusive: with `idle` 30 s, a session last used exactly 30 s ago goes.
        if (now - it->second.session.last_access >= idle) {
            it = erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    return removed;
}

std::size_t VodSessionList::size() const {
    std::lock_guard lock(mu_);
    return sessions_.size();
}

// `fn` runs with the lock held, so other threads' calls wait until the walk ends.
void VodSessionList::for_each(const std::function<void(const std::string&, const M3u8Session&)>& fn) const {
    std::lock_guard lock(mu_);
    for (const auto& [id, entry] : sessions_) fn(id, entry.session);
}

void VodSessionList::clear() {
    std::lock_guard lock(mu_);
    sessions_.clear();
    order_.clear();
    by_client_.clear();
    by_peer_.clear();
    ranks_.clear();
}

VodSessionList& VOD_SESSION_LIST() {
    static VodSessionList list;
    return list;
}

}  // namespace zeri::common
