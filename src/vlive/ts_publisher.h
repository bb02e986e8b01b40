// The TS file publisher: one plan's TS files (H.264 and ADTS AAC) played one after another into
// the engine as one live RTMP stream, paced by their timestamps, the list looped when the plan
// says so.
#pragma once
#include <cstdint>
#include <deque>
#include <optional>
#include <variant>

#include "core/runtime.h"
#include "rtmp/ts_file_client.h"
#include "vlive/scheduler.h"

namespace zeri::vlive {

// One timeline for a push across files and passes: each file's times are counted from its own
// first timestamp and placed after everything sent before, so that no stream's timestamp repeats
// or falls at a seam, and audio and video keep their distance within a file.
class TsTimeline {
public:
    // How far a stream's time may move from where it was expected before it counts as a break.
    static constexpr std::int64_t kJumpMs = 5000;

    // A new file whose earliest timestamp is `base` (90 kHz); its times follow what was sent.
    void begin_file(std::uint64_t base);
    // Milliseconds on the push's timeline of a 90 kHz time of the current file (clamped at the
    // file's start).
    std::uint64_t to_ms(std::uint64_t time90k) const;

    struct Placed {
        std::uint64_t ms = 0;      // on the push's timeline
        std::int64_t jump_ms = 0;  // how far the time had jumped (0: it had not), forwards or back
    };
    // The next PES time (90 kHz, 33 bits) of stream `s` (0 video, 1 audio) in the current file,
    // counted on from the stream's previous one, so that the 33-bit counter may wrap. A time
    // further than kJumpMs from where the stream was expected (its previous time plus its last
    // step; the file's start for its first) is a break: the stream goes on from the expected time,
    // as at a file's seam, and keeps its pace after it.
    Placed place(int s, std::uint64_t time90k);
    // Records a message of stream `s` (0 video, 1 audio) at `ms` lasting `duration_ms`; gives the
    // timestamp to send (never below the stream's last one).
    std::uint64_t stamp(int s, std::uint64_t ms, std::uint64_t duration_ms);
    // Where the next file begins: past the end of every stream's last message.
    std::uint64_t next_offset() const;
    std::optional<std::uint64_t> last(int s) const { return last_[s]; }

private:
    // Per stream in the current file: its last PES time as read, the same counted from `base_`
    // with breaks taken out, and the step to it.
    struct Course {
        std::optional<std::uint64_t> read;
        std::int64_t at = 0;
        std::int64_t step = 0;
    };
    std::uint64_t base_ = 0;
    std::uint64_t offset_ = 0;
    std::optional<std::uint64_t> last_[2];
    std::uint64_t end_[2] = {0, 0};
    Course course_[2];
};

// One frame on its way out: a picture, or a raw AAC frame; the alternative's index is its stream
// (0 video, 1 audio).
using TsFrame = std::variant<rtmp::VideoFrame, rtmp::Buffer>;

// Puts the frames of a TS file's two streams into timestamp order. The file holds them as its muxer
// wrote them: an audio PES gathers several frames, lies behind the video of the same time and is
// whole only when the next one begins, so sent as read its frames would go out hundreds of
// milliseconds behind the clock. A frame waits here until the other stream has shown a later one
// (or carries nothing); at most `window_ms` of one stream's media is held waiting for the other.
class TsInterleave {
public:
    struct Item {
        std::uint64_t at = 0;  // ms on the push's timeline
        TsFrame frame;
    };
    TsInterleave(bool video, bool audio, std::uint64_t window_ms) : carried_{video, audio}, window_ms_(window_ms) {}
    // Frames of each stream come with rising times (the timeline clamps them).
    void push(std::uint64_t at, TsFrame frame);
    // The next frame that may go out; with `drain` (no more frames will come) every frame in turn.
    std::optional<Item> pop(bool drain);
    bool empty() const { return queue_[0].empty() && queue_[1].empty(); }

private:
    bool carried_[2];
    std::uint64_t window_ms_;
    std::deque<Item> queue_[2];
};

// Audio frame k of a PES at `pes_ms`: its time at `sample_rate`, 1024 samples a frame.
std::uint64_t aac_frame_ms(std::uint64_t pes_ms, std::size_t k, std::uint32_t sample_rate);

core::Task<void> publish_ts(Publication pub);

}  // namespace zeri::vlive
