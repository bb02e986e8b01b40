#include "common/vod_session.h"

namespace zeri::common {

void VodSessionList::put(std::string id, M3u8Session session) {
    std::lock_guard lock(mu_);
    sessions_.insert_or_assign(std::move(id), std::move(session));
}

std::optional<M3u8Session> VodSessionList::touch(const std::string& id, std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::nullopt;
    it->second.last_access = now;
    return it->second;
}

std::optional<M3u8Session> VodSessionList::get(const std::string& id) const {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::nullopt;
    return it->second;
}

bool VodSessionList::remove(const std::string& id) {
    std::lock_guard lock(mu_);
    return sessions_.erase(id) > 0;
}

std::size_t VodSessionList::remove_idle(std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mu_);
    return std::erase_if(sessions_, [now](const auto& entry) { return now - entry.second.last_access >= kVodSessionTimeout; });
}

std::size_t VodSessionList::size() const {
    std::lock_guard lock(mu_);
    return sessions_.size();
}

void VodSessionList::for_each(const std::function<void(const std::string&, const M3u8Session&)>& fn) const {
    std::lock_guard lock(mu_);
    for (const auto& [id, session] : sessions_) fn(id, session);
}

void VodSessionList::clear() {
    std::lock_guard lock(mu_);
    sessions_.clear();
}

VodSessionList& VOD_SESSION_LIST() {
    static VodSessionList list;
    return list;
}

}  // namespace zeri::common
