// VLIVE_CHANNEL_STATUS_LIST: the channels a file publisher holds. The scheduler claims a channel
// when it starts a publisher, so a channel never has two, also while the engine is slow to
// answer; the claim goes with the publisher, whichever way it ends.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zeri::vlive {

class ChannelStatusList;

// One publisher's hold on its channel. release() frees the channel at once (a publisher that has
// stopped sending); the last copy going frees it too. Releasing twice is harmless, and a claim
// never frees a later claim of the same channel.
class ChannelClaim {
public:
    ChannelClaim(ChannelStatusList& list, std::string key, std::uint64_t ticket)
        : list_(&list), key_(std::move(key)), ticket_(ticket) {}
    ~ChannelClaim() { release(); }
    ChannelClaim(const ChannelClaim&) = delete;
    ChannelClaim& operator=(const ChannelClaim&) = delete;

    void release();
    const std::string& key() const { return key_; }

private:
    ChannelStatusList* list_;
    std::string key_;
    std::uint64_t ticket_;
    std::atomic<bool> released_{false};
};

// The mutex is held for one map operation at a time.
class ChannelStatusList {
public:
    // The channel for one publisher; nullptr when a publisher holds it already.
    std::shared_ptr<ChannelClaim> claim(std::string key);
    bool contains(std::string_view key) const;
    std::vector<std::string> keys() const;
    std::size_t size() const;
    void clear();

private:
    friend class ChannelClaim;
    void release(const std::string& key, std::uint64_t ticket);

    mutable std::mutex mu_;
    std::map<std::string, std::uint64_t, std::less<>> map_;  // key -> ticket of the claim that holds it
    std::uint64_t next_ticket_ = 1;
};

ChannelStatusList& VLIVE_CHANNEL_STATUS_LIST();

}  // namespace zeri::vlive
