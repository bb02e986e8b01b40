// The media session of a device stream: where its receiver leaves frames and codec data, and
// where its RTMP sender takes them. Every lock here is held for one step and never across a
// suspension; parameter sets are handed out as shared pointers, so a replaced one lives on for
// whoever still holds it.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/stream_info.h"

namespace zeri::media {

// GB28181 identifiers are 20 ASCII digits; nothing else may reach a path or a stream name.
bool is_gb_id(std::string_view id);
// "<20 digits>_<20 digits>".
bool is_session_key(std::string_view key);
std::string session_key(std::string_view device_id, std::string_view channel_id);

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

using ParameterSet = const std::vector<std::uint8_t>;  // replaced whole, never changed in place

// The media of one invited channel, from its receiver to its RTMP sender: made by the invitation,
// held by both, and gone with the last of them, so a channel invited again starts without
// anything of the session before (no stale parameter sets, no codec data). The sender sleeps
// until the receiver changes something here, or the session ends.
class MediaSession {
    struct Waiters;

public:
    explicit MediaSession(std::string key, QueueLimits limits = {});
    ~MediaSession();
    MediaSession(const MediaSession&) = delete;
    MediaSession& operator=(const MediaSession&) = delete;

    const std::string& key() const { return key_; }

    // The receiver's side: every change wakes the waiting sender.
    void append_video(std::vector<NaluPacket> units);
    void append_audio(std::vector<AudioFramePacket> frames);
    void set_sps(std::vector<std::uint8_t> unit);
    void set_pps(std::vector<std::uint8_t> unit);
    void set_video_info(VideoInfo info);
    void set_audio_info(AudioInfo info);
    // Changes the video description when there is one (the answer's SDP made it).
    void update_video_info(const std::function<void(VideoInfo&)>& change);
    // Changes the audio description, making one when there is none.
    void update_audio_info(const std::function<void(AudioInfo&)>& change);
    // The invitation has ended: nothing more comes, the sender stops.
    void end();
    // Wakes the waiting sender without a change of media (it has been told to stop).
    void wake() { changed(); }

    // The sender's side.
    NaluQueue& video() { return video_; }
    AudioQueue& audio() { return audio_; }
    std::shared_ptr<ParameterSet> sps() const;
    std::shared_ptr<ParameterSet> pps() const;
    std::optional<VideoInfo> video_info() const;
    std::optional<AudioInfo> audio_info() const;
    bool ended() const;

    // Counts every change; what a waiter compares with.
    std::uint64_t changes() const;
    // Suspends until a change after `seen` (at once when there was one), the end, or `at_most`.
    // The caller's executor must run one handler at a time (a strand, or a single thread): the
    // wake is posted to it and cancels the timer there.
    boost::asio::awaitable<void> wait_change(std::uint64_t seen, std::chrono::milliseconds at_most);

private:
    void changed();  // with mu_ not held

    const std::string key_;
    NaluQueue video_;
    AudioQueue audio_;
    mutable std::mutex mu_;
    std::shared_ptr<ParameterSet> sps_;
    std::shared_ptr<ParameterSet> pps_;
    std::optional<VideoInfo> video_info_;
    std::optional<AudioInfo> audio_info_;
    bool ended_ = false;
    std::uint64_t changes_ = 0;
    std::unique_ptr<Waiters> waiters_;
};

}  // namespace zeri::media
