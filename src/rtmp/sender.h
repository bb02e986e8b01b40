// The media task of a device stream publisher: once the command task has the publish confirmed,
// it sends the stream's metadata and runs a video and an audio sender that drain the media
// session into FLV video and audio messages. A sender sleeps until the session changes.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/stream_info.h"
#include "media/session.h"
#include "net/text_channel.h"
#include "rtmp/common.h"
#include "rtmp/commands.h"
#include "rtmp/shared_connection.h"
#include "rtmp/stop_signal.h"

namespace zeri::rtmp {

enum class SenderEnd {
    StreamTimeout,  // no media for the stream time-out: the device stopped
    NoQueue,        // there is no media session (no receiver ever started)
    WriteFailed,    // the connection is broken: worth a new one while the session lives
    NotPublished,   // the command task ended without "START_PUSH"
    Stopped,        // asked to stop
};
std::string_view sender_end_text(SenderEnd end);

// The onMetaData list of a session, from its codec descriptions.
std::vector<MetaItem> get_meta_data(const media::MediaSession& session, bool video, bool audio);

// The AVC decoder configuration record of the session's SPS and PPS; nullopt while either is
// missing, or the SPS is too short to hold its profile and level.
std::optional<Buffer> get_avc_seq_header(const media::MediaSession& session);
// That record as the AVC sequence header message (chunk stream 6, one chunk).
std::optional<Buffer> make_rtmp_for_avc_seq_header(const media::MediaSession& session);
// AF 00 and the AudioSpecificConfig: `config` decoded from hexadecimal, or
// `audio_specific_config` when `config` is empty; none when `config` does not decode.
Buffer make_aac_seq_header_body(const media::AudioInfo& info);

// The parameter sets seen so far, put in front of every IDR picture.
struct VideoCaches {
    Buffer sei;
    Buffer sps;
    Buffer pps;
};
// Access units of the taken NAL units: a new one begins at a slice whose first_mb_in_slice is 0
// or at a change of timestamp; access unit delimiters are dropped, SEI, SPS and PPS go to the
// caches, an empty unit is skipped. A unit with an IDR slice is a key frame carrying the caches.
std::vector<media::VideoFramePacket> make_video_frames(std::vector<media::NaluPacket> units, VideoCaches& caches);

// Shared by the two senders of one media task.
struct SenderControl {
    std::shared_ptr<media::MediaSession> media;
    std::atomic<bool> stop{false};  // the first to find the connection broken stops the other
    std::shared_ptr<StopSignal> session;  // the end of the whole publisher; none in a bare sender
    bool stopped() const {
        return stop.load() || (session && session->requested()) || (media && media->ended());
    }
    // Stops both senders, waking the one that sleeps.
    void halt() {
        stop.store(true);
        if (media) media->wake();
    }
    // A pause that the publisher's end cuts short.
    boost::asio::awaitable<void> pause(std::chrono::milliseconds duration) const;
    std::atomic<std::uint64_t> base{kNoBase};
    static constexpr std::uint64_t kNoBase = ~std::uint64_t{0};
    // The time of the first frame sent by either sender, set by the first to ask.
    std::uint64_t base_for(std::uint64_t timestamp) {
        std::uint64_t expected = kNoBase;
        base.compare_exchange_strong(expected, timestamp);
        return base.load();
    }
};

// With `start_at_key` (a publish that resumes a broken one) nothing goes out before the first
// IDR picture: a player joining there could not decode what came before it.
boost::asio::awaitable<SenderEnd> send_rtmp_for_video(std::string gb_session_id,
                                                      std::shared_ptr<SharedConnection> connection,
                                                      std::chrono::milliseconds stream_timeout,
                                                      std::shared_ptr<SenderControl> control,
                                                      bool start_at_key = false);
boost::asio::awaitable<SenderEnd> send_rtmp_for_audio(std::string gb_session_id,
                                                      std::shared_ptr<SharedConnection> connection,
                                                      std::chrono::milliseconds stream_timeout,
                                                      std::shared_ptr<SenderControl> control);

// The senders take their media session from `control`, which must have one.
//
// The media task: waits for "START_PUSH" (a closed channel without it ends the task), sends the
// metadata, runs the senders and ends when they have; WriteFailed when either found the
// connection broken, Stopped once `session` asked the publisher to end or the media session ended.
boost::asio::awaitable<SenderEnd> start_sender(std::string gb_session_id, std::shared_ptr<media::MediaSession> media,
                                               std::shared_ptr<SharedConnection> connection, net::TextReceiver start,
                                               std::chrono::milliseconds stream_timeout, bool video, bool audio,
                                               bool start_at_key = false, std::shared_ptr<StopSignal> session = nullptr);

}  // namespace zeri::rtmp
