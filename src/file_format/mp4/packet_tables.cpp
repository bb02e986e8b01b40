/*
 * Gathers one row per packet and turns the rows into the video and audio track records. Each add
 * appends a size, a file offset and times to the tables of its stream, so entries at the same
 * position describe the same sample. Then build repairs the times, makes runs of them, shifts the
 * offsets and moves the size and offset tables out. It reads the first and last video time, so at
 * least one video packet must have been added before it.
 */
#include "file_format/mp4/packet_tables.h"

#include <algorithm>

#include "logger/log.h"
#include "media/common/sps.h"

namespace zeri::file_format::mp4 {

namespace packet_tables_detail {

constexpr std::uint64_t kAacFrameSamples = 1024;

// Rounds up and caps the result at the 32-bit maximum; a divisor of 0 gives 0. For example, 3003
// ticks over 90 give 34.
std::uint32_t ceil_div(std::uint64_t a, std::uint64_t b) {
    if (b == 0) return 0;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>((a + b - 1) / b, UINT32_MAX));
}

}  // namespace packet_tables_detail

using namespace packet_tables_detail;

void PacketTables::add(const MediaPacket& p, std::uint64_t at, const AacParams& aac) {
    if (p.stream == StreamKind::Video) {
        const auto pts = static_cast<std::uint32_t>(p.pts), dts = static_cast<std::uint32_t>(p.dts);
        v_sizes_.push_back(static_cast<std::uint32_t>(p.bytes.size()));
        v_offsets_.push_back(at);
        v_pts_.push_back(pts);
        v_dts_.push_back(dts);
        // The offset is unsigned, so a picture stamped before its own decode time gets 0 rather
        // than a huge wrapped value.
        v_comp_.push_back(pts >= dts ? pts - dts : 0);
        // Taken after the size was pushed, so key sample numbers count from 1.
        if (p.key) v_keys_.push_back(static_cast<std::uint32_t>(v_sizes_.size()));
        return;
    }
    // The frames of one PES share its time, and each lasts 1024 samples: frame i starts i × 1024
    // after it. A PES that brought no time of its own (or a PES cut by a file boundary) goes on
    // from the frames before it.
    if (a_pes_pts_ != p.pts) {
        a_pes_pts_ = p.pts;
        a_in_pes_ = 0;
    }
    // The time is in samples, not 90 kHz ticks: at 44100 Hz the third frame of a PES at 90000 gets
    // 44100 + 2 × 1024 = 46148.
    const double stamp = aac.sample_rate * (static_cast<double>(p.pts) / 90000.0) +
                         static_cast<double>(a_in_pes_++ * kAacFrameSamples);
    a_sizes_.push_back(static_cast<std::uint32_t>(p.bytes.size()));
    a_offsets_.push_back(at);
    // Clamped first, because converting a double outside the 32-bit range is undefined.
    a_ts_.push_back(static_cast<std::uint32_t>(std::clamp(stamp, 0.0, 4294967295.0)));
    // The last audio packet's format ends up describing the whole track.
    aac_ = aac;
}

std::optional<PacketTables::Tracks> PacketTables::build(std::string_view sps, std::string_view pps, std::uint64_t shift) {
    Tracks b;
    auto& v = b.video;
    const auto size = media::common::get_width_height_from_sps(
        media::common::Bytes(reinterpret_cast<const std::uint8_t*>(sps.data()), sps.size()));
    // Checked before any table is moved or repaired, so a refusal leaves them as add filled them.
    if (sps.size() < 4 || !size) {
        ZLOG_AT(::zeri::logger::Level::WARN, log_.tables, "the sps of video can not be read,exit");
        return std::nullopt;
    }
    const std::uint32_t created = get_utc_timestamp();
    handle_rollback_timestamp(v_dts_, 90000, "video", log_.timestamps);
    v.sps = sps;
    v.pps = pps;
    v.key_samples = v_keys_;
    v.stts = make_stts_list(v_dts_);
    if (v_comp_.size() >= 2) v.ctts = run_lengths(v_comp_);
    v.sizes = std::move(v_sizes_);
    v.offsets = std::move(v_offsets_);
    for (auto& o : v.offsets) o += shift;
    v.creation_time = v.modification_time = created;
    // The last stts run's value serves as the length of the last picture, which has no successor
    // to measure against. Times 0, 3000 and 6000 with a last value of 3000 come to 9000 ticks, or
    // 100 ms.
    const std::uint32_t ticks = v_dts_.back() + v.stts.back().value - v_dts_.front();
    v.media_duration = ticks;
    v.movie_duration = v.track_duration = ceil_div(ticks, 90);
    v.width = size->width;
    v.height = size->height;

    if (!a_ts_.empty()) {
        AudioMetaData a;
        const std::uint32_t rate = aac_.sample_rate;
        handle_rollback_timestamp(a_ts_, rate, "audio", log_.timestamps);
        adjust_timestamp_list(a_ts_);
        a.stts = make_stts_list(a_ts_);
        a.sizes = std::move(a_sizes_);
        a.offsets = std::move(a_offsets_);
        for (auto& o : a.offsets) o += shift;
        a.creation_time = a.modification_time = created;
        const std::uint32_t units = a_ts_.back() + a.stts.back().value - a_ts_.front();
        a.media_duration = units;
        // Widened before multiplying: in 32 bits the product would overflow after about 97 seconds
        // at 44100 Hz.
        a.track_duration = ceil_div(std::uint64_t{units} * 1000, rate);
        a.media_timescale = rate;
        a.channels = aac_.channels;
        a.sample_size = aac_.sample_size;
        a.sample_rate = static_cast<std::uint16_t>(rate);
        a.object_type = aac_.object_type;
        a.sampling_index = aac_.sampling_index;
        b.audio = std::move(a);
    }
    return b;
}

}  // namespace zeri::file_format::mp4
