// The TS file publisher: one plan's TS files (H.264 and ADTS AAC) played one after another into
// the engine as one live RTMP stream, paced by their timestamps, the list looped when the plan
// says so.
#pragma once
#include <cstdint>
#include <optional>

#include "core/runtime.h"
#include "vlive/scheduler.h"

namespace zeri::vlive {

// One timeline for a push across files and passes: each file's times are counted from its own
// first timestamp and placed after everything sent before, so that no stream's timestamp repeats
// or falls at a seam, and audio and video keep their distance within a file.
class TsTimeline {
public:
    // A new file whose earliest timestamp is `base` (90 kHz); its times follow what was sent.
    void begin_file(std::uint64_t base);
    // Milliseconds on the push's timeline of a 90 kHz time of the current file (clamped at the
    // file's start).
    std::uint64_t to_ms(std::uint64_t time90k) const;
    // Records a message of stream `s` (0 video, 1 audio) at `ms` lasting `duration_ms`; gives the
    // timestamp to send (never below the stream's last one).
    std::uint64_t stamp(int s, std::uint64_t ms, std::uint64_t duration_ms);
    // Where the next file begins: past the end of every stream's last message.
    std::uint64_t next_offset() const;
    std::optional<std::uint64_t> last(int s) const { return last_[s]; }

private:
    std::uint64_t base_ = 0;
    std::uint64_t offset_ = 0;
    std::optional<std::uint64_t> last_[2];
    std::uint64_t end_[2] = {0, 0};
};

// Audio frame k of a PES at `pes_ms`: its time at `sample_rate`, 1024 samples a frame.
std::uint64_t aac_frame_ms(std::uint64_t pes_ms, std::size_t k, std::uint32_t sample_rate);

core::Task<void> publish_ts(Publication pub);

}  // namespace zeri::vlive
