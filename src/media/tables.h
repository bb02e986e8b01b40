// The per-session media tables: where the receiver of a device stream leaves its frames and codec
// data, and where the RTMP sender of that stream takes them. Keyed by the media session key
// (device id + "_" + channel id). Every lock here is held for one step and never across a
// suspension; values are handed out as shared pointers, so a replaced value lives on for whoever
// still holds it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "media/lib.h"

namespace zeri::media {

// GB28181 identifiers are 20 ASCII digits; nothing else may reach a path or a stream name.
bool is_gb_id(std::string_view id);
// "<20 digits>_<20 digits>".
bool is_session_key(std::string_view key);
std::string session_key(std::string_view device_id, std::string_view channel_id);

// A value behind a mutex held for one read or one change.
template <class T>
class Locked {
public:
    Locked() = default;
    explicit Locked(T value) : value_(std::move(value)) {}
    T get() const {
        std::lock_guard lock(mu_);
        return value_;
    }
    template <class F>
    decltype(auto) with(F&& f) {
        std::lock_guard lock(mu_);
        return f(value_);
    }

private:
    mutable std::mutex mu_;
    T value_;
};

struct QueueLimits {
    std::size_t max_units = 4096;               // NAL units or audio frames
    std::size_t max_bytes = 32u * 1024 * 1024;  // video only
};

// How many entries to drop on a sender's first turn so that it begins with the SPS in front of
// the last IDR slice; 0 when there is no such SPS, or it is the first entry.
std::size_t first_turn_cut(const std::vector<NaluPacket>& units);

// The NAL units of a session, oldest first. Bounded: when an append would overflow it, everything
// queued is dropped and so is every later unit up to the next IDR picture (from the SPS in front
// of it when its pack has one), so the sender resumes on a picture it can decode.
class NaluQueue {
public:
    explicit NaluQueue(std::string key = {}, QueueLimits limits = {}) : key_(std::move(key)), limits_(limits) {}

    // One pack's units, in order.
    void append(std::vector<NaluPacket> units);
    // Every queued unit, leaving the queue empty. On a sender's first turn the units in front of
    // the last IDR picture go first (counted in `dropped`).
    std::vector<NaluPacket> take_all(bool first_turn, std::size_t* dropped = nullptr);
    std::size_t size() const;
    // Units appended so far, dropped ones included: a sender that waits sees the stream is alive.
    std::uint64_t appended() const;

private:
    mutable std::mutex mu_;
    std::string key_;  // for the log line of a drop
    QueueLimits limits_;
    std::vector<NaluPacket> units_;
    std::size_t bytes_ = 0;
    std::uint64_t appended_ = 0;
    bool await_key_ = false;
};

// The raw AAC frames of a session, oldest first; a full queue is dropped whole (audio has no
// better point to resume at).
class AudioQueue {
public:
    explicit AudioQueue(std::string key = {}, QueueLimits limits = {}) : key_(std::move(key)), limits_(limits) {}

    void append(std::vector<AudioFramePacket> frames);
    std::optional<AudioFramePacket> take_one();
    std::size_t size() const;
    std::uint64_t appended() const;

private:
    mutable std::mutex mu_;
    std::string key_;
    QueueLimits limits_;
    std::vector<AudioFramePacket> frames_;
    std::size_t head_ = 0;  // frames_[head_...] are queued
    std::uint64_t appended_ = 0;
};

// Session key -> shared value.
template <class V>
class SessionTable {
public:
    std::shared_ptr<V> find(const std::string& key) const {
        std::shared_lock lock(mu_);
        auto it = map_.find(key);
        return it == map_.end() ? nullptr : it->second;
    }
    // Replaces whatever was there.
    void insert(const std::string& key, std::shared_ptr<V> value) {
        std::unique_lock lock(mu_);
        map_.insert_or_assign(key, std::move(value));
    }
    // The value under `key`, inserting `make()` when there is none.
    template <class F>
    std::shared_ptr<V> find_or_insert(const std::string& key, F&& make) {
        std::unique_lock lock(mu_);
        auto& slot = map_[key];
        if (!slot) slot = make();
        return slot;
    }
    void erase(const std::string& key) {
        std::unique_lock lock(mu_);
        map_.erase(key);
    }

private:
    mutable std::shared_mutex mu_;
    std::unordered_map<std::string, std::shared_ptr<V>> map_;
};

using ParameterSet = const std::vector<std::uint8_t>;  // replaced whole, never changed in place

SessionTable<NaluQueue>& VIDEO_NALU_DATA();
SessionTable<AudioQueue>& AUDIO_DATA();
SessionTable<ParameterSet>& VIDEO_SPS();
SessionTable<ParameterSet>& VIDEO_PPS();
SessionTable<Locked<VideoInfo>>& VIDEO_CODEC_INFO();
SessionTable<Locked<AudioInfo>>& AUDIO_CODEC_INFO();

// Drops everything a session left under `key` in the six tables: queued units and frames,
// parameter sets and codec descriptions. Whoever still holds a value keeps it.
void drop_session(const std::string& key);

}  // namespace zeri::media
