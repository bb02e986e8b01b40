/*
 * Builds MP4 header boxes in memory as byte strings. make_moov runs one buffer through nested
 * helpers, each of which opens a box, appends its payload and closes it, so the order of calls is
 * the byte order in the file. The tables are written as given: counts, sizes and offsets have to
 * agree before they get here. The time stamp functions at the end work on plain lists, and their
 * result feeds the stts tables.
 */
#include "file_format/mp4/writer.h"

#include <algorithm>
#include <chrono>
#include <initializer_list>

#include "logger/log.h"


namespace zeri::file_format::mp4 {

namespace {

// Append-only big-endian buffer. Boxes nest by position: the offset that open() or full() returns
// is the only record of an open box, so each one must reach close().
class Out {
public:
    void u8(std::uint8_t v) { s_.push_back(static_cast<char>(v)); }
    // The comma operator fixes the order, high byte first; u32 and u64 build on this.
    void u16(std::uint16_t v) { u8(v >> 8), u8(v & 0xFF); }
    void u32(std::uint32_t v) { u16(v >> 16), u16(v & 0xFFFF); }
    void u64(std::uint64_t v) { u32(static_cast<std::uint32_t>(v >> 32)), u32(static_cast<std::uint32_t>(v)); }
    void zeros(std::size_t n) { s_.append(n, '\0'); }
    void text(std::string_view t) { s_.append(t); }
    void bytes(std::string_view b) { s_.append(b); }
    // Opens a box; close() writes its size.
    std::size_t open(std::string_view type) {
        const std::size_t at = s_.size();
        u32(0);
        text(type);
        return at;
    }
    std::size_t full(std::string_view type, std::uint8_t version = 0, std::uint32_t flags = 0) {
        const std::size_t at = open(type);
        u32(std::uint32_t{version} << 24 | (flags & 0xFFFFFF));
        return at;
    }
    // Counts everything from the box's start to the current end, so call it right after the last
    // payload byte and close inner boxes before outer ones. For ftyp, at = 0 and 24 bytes written
    // patch in 00 00 00 18.
    void close(std::size_t at) {
        const auto size = static_cast<std::uint32_t>(s_.size() - at);
        for (int i = 0; i < 4; ++i) s_[at + i] = static_cast<char>(size >> (24 - 8 * i));
    }
    std::string take() { return std::move(s_); }

private:
    std::string s_;
};

// The identity transform: 0x00010000 is 1.0 in 16.16 fixed point, and the last entry is 1.0 in
// 2.30.
void matrix(Out& o) {
    for (std::uint32_t v : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u}) o.u32(v);
}

void mvhd(Out& o, const VideoMetaData& v, bool with_audio) {
    const auto at = o.full("mvhd");
    o.u32(v.creation_time);
    o.u32(v.modification_time);
    o.u32(v.movie_timescale);
    o.u32(v.movie_duration);
    o.u32(0x00010000);
    o.u16(0x0100);
    o.zeros(10);
    matrix(o);
    o.zeros(24);
    // The next free track id, given the default ids 1 for video and 2 for audio; it is not
    // computed from the track_id fields.
    o.u32(with_audio ? 3 : 2);
    o.close(at);
}

// `duration` is written unconverted, so for both tracks it must be in the time scale that mvhd
// declares. Flags 7 mark the track as enabled and used in movie and preview.
void tkhd(Out& o, std::uint32_t created, std::uint32_t modified, std::uint32_t id, std::uint32_t duration,
          bool audio, std::uint16_t width, std::uint16_t height) {
    const auto at = o.full("tkhd", 0, 7);
    o.u32(created);
    o.u32(modified);
    o.u32(id);
    o.u32(0);
    o.u32(duration);
    o.zeros(8);
    o.u16(0);
    o.u16(0);
    o.u16(audio ? 0x0100 : 0);
    o.u16(0);
    matrix(o);
    // 16.16 fixed point: a width of 1920 goes out as 0x07800000.
    o.u32(std::uint32_t{width} << 16);
    o.u32(std::uint32_t{height} << 16);
    o.close(at);
}

void mdhd(Out& o, std::uint32_t created, std::uint32_t modified, std::uint32_t timescale, std::uint32_t duration) {
    const auto at = o.full("mdhd");
    o.u32(created);
    o.u32(modified);
    o.u32(timescale);
    o.u32(duration);
    // Language "und", three 5-bit letters each less 0x60: 21 << 10 | 14 << 5 | 4 = 0x55C4.
    o.u16(0x55C4);
    o.u16(0);
    o.close(at);
}

void hdlr(Out& o, bool audio) {
    const auto at = o.full("hdlr");
    o.u32(0);
    o.text(audio ? "soun" : "vide");
    o.zeros(12);
    o.text(audio ? "SoundHandler" : "VideoHandler");
    o.u8(0);
    o.close(at);
}

void dinf(Out& o) {
    const auto at = o.open("dinf");
    const auto dref = o.full("dref");
    o.u32(1);
    // Flag 1 says the media is in this same file, so no location string follows.
    const auto url = o.full("url ", 0, 1);
    o.close(url);
    o.close(dref);
    o.close(at);
}

void pairs(Out& o, std::string_view type, const std::vector<CountValue>& entries) {
    const auto at = o.full(type);
    o.u32(static_cast<std::uint32_t>(entries.size()));
    for (const auto& e : entries) o.u32(e.count), o.u32(e.value);
    o.close(at);
}

// One sample per chunk: a single entry (1, 1, 1) covers them all.
void stsc(Out& o) {
    // This makes the chunk offset table a sample offset table: `offsets` needs one entry per entry
    // of `sizes`, in the same order.
    const auto at = o.full("stsc");
    o.u32(1);
    o.u32(1), o.u32(1), o.u32(1);
    o.close(at);
}

void stsz(Out& o, const std::vector<std::uint32_t>& sizes) {
    const auto at = o.full("stsz");
    // A uniform size of 0 tells readers that the sizes are listed, even if they are all equal.
    o.u32(0);
    o.u32(static_cast<std::uint32_t>(sizes.size()));
    for (auto s : sizes) o.u32(s);
    o.close(at);
}

void chunk_offsets(Out& o, const std::vector<std::uint64_t>& offsets) {
    // Judged on the largest offset, so the list need not be sorted. The empty check comes first
    // because max_element would return end(), which can't be dereferenced.
    const bool wide = !offsets.empty() && *std::max_element(offsets.begin(), offsets.end()) > 0xFFFFFFFFull;
    const auto at = o.full(wide ? "co64" : "stco");
    o.u32(static_cast<std::uint32_t>(offsets.size()));
    for (auto v : offsets) wide ? o.u64(v) : o.u32(static_cast<std::uint32_t>(v));
    o.close(at);
}

void avc1(Out& o, const VideoMetaData& v) {
    const auto at = o.open("avc1");
    o.zeros(6);
    o.u16(1);
    o.u16(0), o.u16(0);
    o.zeros(12);
    o.u16(v.width), o.u16(v.height);
    o.u32(0x00480000), o.u32(0x00480000);
    o.u32(0);
    o.u16(1);
    o.zeros(32);
    o.u16(0x0018);
    o.u16(0xFFFF);
    const auto cfg = o.open("avcC");
    o.u8(1);
    // Profile, compatibility flags and level stand right after the NAL header byte, hence indexes
    // 1 to 3; an SPS too short to have them gives zeros.
    for (std::size_t i = 1; i <= 3; ++i) o.u8(v.sps.size() > i ? static_cast<std::uint8_t>(v.sps[i]) : 0);
    // The low two bits hold the NAL length size less one: 3 means that the samples must carry
    // 4-byte lengths. In the next byte the low five bits count one SPS.
    o.u8(0xFF);
    o.u8(0xE1);
    o.u16(static_cast<std::uint16_t>(v.sps.size()));
    o.bytes(v.sps);
    o.u8(1);
    o.u16(static_cast<std::uint16_t>(v.pps.size()));
    o.bytes(v.pps);
    o.close(cfg);
    o.close(at);
}

void mp4a(Out& o, const AudioMetaData& a) {
    const auto at = o.open("mp4a");
    o.zeros(6);
    o.u16(1);
    o.zeros(8);
    o.u16(a.channels);
    o.u16(a.sample_size);
    o.u16(0), o.u16(0);
    o.u32(std::uint32_t{a.sample_rate} << 16);
    const auto esds = o.full("esds");
    // Descriptor lengths are fixed by hand and must change with the contents: 17 = 13 bytes of
    // decoder fields + 4 for the tag 5 descriptor, and 25 = 3 + (2 + 17) + 3.
    o.u8(0x03), o.u8(25), o.u16(2), o.u8(0);
    o.u8(0x04), o.u8(17), o.u8(0x40), o.u8(0x15);
    o.u8(0), o.u16(0);  // bufferSizeDB, 24 bits
    o.u32(0), o.u32(0);
    o.u8(0x05), o.u8(2);
    // AudioSpecificConfig packs 5 bits of object type, 4 of sampling index and 4 of channels, so
    // the index straddles both bytes. Type 2, index 3 and 2 channels give 0x11 0x90.
    o.u8(static_cast<std::uint8_t>(a.object_type << 3 | a.sampling_index >> 1));
    o.u8(static_cast<std::uint8_t>((a.sampling_index & 1) << 7 | (a.channels & 0x0F) << 3));
    o.u8(0x06), o.u8(1), o.u8(2);
    o.close(esds);
    o.close(at);
}

// Takes the entry as a callable so that it is written while stsd is still open and counts towards
// its size.
void stsd(Out& o, auto&& entry) {
    const auto at = o.full("stsd");
    o.u32(1);
    entry();
    o.close(at);
}

void video_trak(Out& o, const VideoMetaData& v) {
    const auto trak = o.open("trak");
    tkhd(o, v.creation_time, v.modification_time, v.track_id, v.track_duration, false, v.width, v.height);
    const auto mdia = o.open("mdia");
    mdhd(o, v.creation_time, v.modification_time, v.media_timescale, v.media_duration);
    hdlr(o, false);
    const auto minf = o.open("minf");
    const auto vmhd = o.full("vmhd", 0, 1);
    o.u16(0), o.u16(0), o.u16(0), o.u16(0);
    o.close(vmhd);
    dinf(o);
    const auto stbl = o.open("stbl");
    stsd(o, [&] { avc1(o, v); });
    pairs(o, "stts", v.stts);
    const bool offsets = std::any_of(v.ctts.begin(), v.ctts.end(), [](const CountValue& e) { return e.value != 0; });
    if (offsets) pairs(o, "ctts", v.ctts);
    stsc(o);
    stsz(o, v.sizes);
    chunk_offsets(o, v.offsets);
    // Written even when there are no key samples: an empty stss means no sync sample, while a
    // missing one means that every sample is one. The audio track relies on the latter and has
    // none.
    const auto stss = o.full("stss");
    o.u32(static_cast<std::uint32_t>(v.key_samples.size()));
    for (auto k : v.key_samples) o.u32(k);
    o.close(stss);
    o.close(stbl);
    o.close(minf);
    o.close(mdia);
    o.close(trak);
}

void audio_trak(Out& o, const AudioMetaData& a) {
    const auto trak = o.open("trak");
    tkhd(o, a.creation_time, a.modification_time, a.track_id, a.track_duration, true, 0, 0);
    const auto mdia = o.open("mdia");
    mdhd(o, a.creation_time, a.modification_time, a.media_timescale, a.media_duration);
    hdlr(o, true);
    const auto minf = o.open("minf");
    const auto smhd = o.full("smhd");
    o.u16(0), o.u16(0);
    o.close(smhd);
    dinf(o);
    const auto stbl = o.open("stbl");
    stsd(o, [&] { mp4a(o, a); });
    pairs(o, "stts", a.stts);
    stsc(o);
    stsz(o, a.sizes);
    chunk_offsets(o, a.offsets);
    o.close(stbl);
    o.close(minf);
    o.close(mdia);
    o.close(trak);
}

}  // namespace

std::string make_ftyp() {
    Out o;
    const auto at = o.open("ftyp");
    o.text("mp42");
    o.u32(0);
    o.text("mp42");
    o.text("avc1");
    o.close(at);
    return o.take();
}

std::string make_mdat_header(std::uint64_t payload, bool wide) {
    Out o;
    // At the limit the size field is exactly 0xFFFFFFFF; one byte more would wrap it to 0. The
    // form chosen moves the sample data by 8 bytes, which absolute sample offsets must take into
    // account.
    if (!wide && payload <= kMaxSmallMdatPayload) {
        o.u32(static_cast<std::uint32_t>(payload + 8));
        o.text("mdat");
    } else {
        o.u32(1);
        o.text("mdat");
        o.u64(payload + 16);
    }
    return o.take();
}

std::string make_moov(const VideoMetaData& video, const AudioMetaData* audio) {
    Out o;
    const auto at = o.open("moov");
    mvhd(o, video, audio != nullptr);
    video_trak(o, video);
    if (audio) audio_trak(o, *audio);
    o.close(at);
    return o.take();
}

// The warning speaks of 1 second, so `limit` should be one second in the list's units.
void handle_rollback_timestamp(std::vector<std::uint32_t>& ts, std::uint32_t limit, std::string_view label,
                               std::string_view log_target) {
    for (std::size_t k = 0; k + 1 < ts.size(); ++k) {
        const std::uint32_t a = ts[k], b = ts[k + 1];
        if (b >= a) {
            if (b - a > limit)
                ZLOG_AT(::zeri::logger::Level::WARN, log_target,
                        "{} sample timestamp delta > 1 second, delta = {},{} - {}", label, b - a, b, a);
            continue;
        }
        ZLOG_AT(::zeri::logger::Level::WARN, log_target, "meet {} timestamp rollback at index : {}", label,
                k + 1);
        // The value after the drop becomes the step across the join: {1000, 1200, 50, 250} turns
        // into {1000, 1200, 1250, 1450}. Later drops stay, and make_stts_list gives them a delta
        // of 0.
        for (std::size_t i = k + 1; i < ts.size(); ++i) ts[i] += a;
        return;
    }
}

void adjust_timestamp_list(std::vector<std::uint32_t>& ts) {
    std::size_t a = 0;
    while (a < ts.size()) {
        std::size_t end = a + 1;
        while (end < ts.size() && ts[end] == ts[a]) ++end;
        const std::size_t run = end - a;
        // A last run, or one before a smaller value, has nothing to spread towards and stays as it
        // is.
        if (run >= 2 && end < ts.size() && ts[end] > ts[a]) {
            // Truncated, so the last step takes the remainder: {0, 0, 0, 100} has d = 33 and
            // becomes {0, 33, 66, 100}. A gap smaller than the run gives d = 0 and changes
            // nothing.
            const auto d = static_cast<std::uint32_t>(static_cast<float>(ts[end] - ts[a]) / static_cast<float>(run));
            for (std::size_t m = 1; m < run; ++m) ts[a + m] = ts[a + m - 1] + d;
        }
        a = end;
    }
}

std::vector<CountValue> run_lengths(const std::vector<std::uint32_t>& values) {
    std::vector<CountValue> out;
    for (auto v : values) {
        // Merges neighbours only, since the entries apply to samples in order: {5, 5, 7, 5} gives
        // (2, 5), (1, 7), (1, 5).
        if (!out.empty() && out.back().value == v)
            ++out.back().count;
        else
            out.push_back({1, v});
    }
    return out;
}

std::vector<CountValue> make_stts_list(const std::vector<std::uint32_t>& ts) {
    if (ts.empty()) return {};
    if (ts.size() == 1) return {{1, 0}};
    std::vector<std::uint32_t> deltas(ts.size());
    // A backward step counts as 0, as the unsigned difference would wrap to a huge duration.
    for (std::size_t i = 1; i < ts.size(); ++i) deltas[i] = ts[i] < ts[i - 1] ? 0 : ts[i] - ts[i - 1];
    // n stamps have only n - 1 gaps, so the first sample repeats the first gap: {0, 1024, 2048,
    // 4096} gives (3, 1024), (1, 2048). This needs two stamps, hence the early returns.
    deltas[0] = deltas[1];
    return run_lengths(deltas);
}

std::uint32_t get_utc_timestamp() {
    const auto unix_s = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // 2082844800 is the seconds from 1904 to 1970: 24107 days of 86400.
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(unix_s) + 2082844800ull);
}

}  // namespace zeri::file_format::mp4
