/*
 * Lets one claim at a time hold a channel key. claim() stores a fresh ticket under the key, and
 * the ChannelClaim hands that ticket back when it is released or destroyed. The claim points to
 * its list without owning it, so the list must outlive it.
 */
#include "vlive/status.h"

#include "vlive/plans.h"

namespace zeri::vlive {

void ChannelClaim::release() {
    // The atomic exchange lets one call through, even if an explicit release and another race.
    if (!released_.exchange(true)) list_->release(key_, ticket_);
}

std::shared_ptr<ChannelClaim> ChannelStatusList::claim(std::string key) {
    std::uint64_t ticket = 0;
    {
        std::lock_guard lock(mu_);
        ticket = next_ticket_++;
        if (!map_.try_emplace(key, ticket).second) return nullptr;
    }
    return std::make_shared<ChannelClaim>(*this, std::move(key), ticket);
}

void ChannelStatusList::release(const std::string& key, std::uint64_t ticket) {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    // If ticket 1 is dropped by clear() and the channel reclaimed with ticket 2, a late release of
    // 1 changes nothing.
    if (it != map_.end() && it->second == ticket) map_.erase(it);
}

bool ChannelStatusList::contains(std::string_view key) const {
    std::lock_guard lock(mu_);
    return map_.contains(key);
}

std::vector<std::string> ChannelStatusList::keys() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    out.reserve(map_.size());
    for (const auto& [key, ticket] : map_) out.push_back(key);
    return out;
}

std::size_t ChannelStatusList::size() const {
    std::lock_guard lock(mu_);
    return map_.size();
}

void ChannelStatusList::clear() {
    std::lock_guard lock(mu_);
    map_.clear();
}

ChannelStatusList& VLIVE_CHANNEL_STATUS_LIST() {
    static ChannelStatusList list;
    return list;
}

std::vector<std::string> publishing_channels() { return VLIVE_CHANNEL_STATUS_LIST().keys(); }

}  // namespace zeri::vlive
