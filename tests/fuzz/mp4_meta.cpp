// MP4 files and moov payloads: whatever the reader accepts has tables that agree (every sample in
// exactly one chunk, inside the bytes its chunk describes; decode times in order from where the
// edit lists start the track; sync samples among the samples), the cuts cover every sample from the first key frame once and in order, and
// the TS made of each cut is whole packets with unbroken continuity counters, no more than its bound.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <map>

#include "file_format/mp4/moov.h"
#include "file_format/mp4/rich_table.h"
#include "file_format/mp4/segment.h"
#include "file_format/mp4/segment_census.h"
#include "file_format/ts/writer/segment.h"
#include "fuzz.h"

using namespace zeri;
namespace mp4 = file_format::mp4;

namespace {

void check_tables(const mp4::SampleTables& t, const char* track) {
    const std::size_t n = t.stsz.size();
    FUZZ_CHECK(t.timestamps.size() == n, track);
    FUZZ_CHECK(t.composition_offsets.empty() || t.composition_offsets.size() == n, track);
    std::uint64_t described = 0;
    for (const auto& run : t.stts) described += run.sample_count;
    FUZZ_CHECK(described == n, track);
    for (std::size_t i = 0; i < n; ++i) {
        FUZZ_CHECK(t.stsz[i].index == i, track);
        if (i) FUZZ_CHECK(t.timestamps[i] >= t.timestamps[i - 1], track);
    }
    for (auto o : t.composition_offsets) FUZZ_CHECK(std::int64_t{o} + t.composition_shift >= 0, track);
    // The decode times begin at the track's place on the common timeline.
    if (n) FUZZ_CHECK(t.timestamps.front() == t.start_offset, track);
    FUZZ_CHECK(t.start_offset <= (std::uint64_t{1} << 60), track);

    // The chunks hand out 0..n-1 in order, none empty.
    std::uint64_t next = 0;
    for (const auto& c : t.stco) {
        FUZZ_CHECK(c.first_sample == next && c.last_sample >= c.first_sample, fmt::format("{} chunk at {}", track, next));
        next = std::uint64_t{c.last_sample} + 1;
    }
    FUZZ_CHECK(next == n, track);

    // Every sample lies inside its chunk's bytes, and the offsets of a selection agree with the
    // offsets of the whole table.
    auto all = t.stsz;
    mp4::update_all_sample_offset2(all, t.stco);
    for (const auto& c : t.stco) {
        std::uint64_t bytes = 0;
        for (std::uint32_t s = c.first_sample; s <= c.last_sample; ++s) bytes += t.stsz[s].size;
        for (std::uint32_t s = c.first_sample; s <= c.last_sample; ++s) {
            FUZZ_CHECK(all[s].offset >= c.offset, track);
            FUZZ_CHECK(all[s].offset - c.offset + all[s].size <= bytes, track);
        }
    }
    for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{7}}) {
        std::vector<mp4::StszUnit> picked;
        for (std::size_t i = n / 3; i < n && picked.size() < 64; i += step) picked.push_back(t.stsz[i]);
        FUZZ_CHECK(mp4::update_sample_offset(picked, t.stsz, t.stco), track);
        for (const auto& e : picked) FUZZ_CHECK(e.offset == all[e.index].offset, fmt::format("{} sample {}", track, e.index));
    }
}

// Zero bytes of each sample's size: NAL units of length 0, AAC frames of silence.
std::vector<mp4::Sample> blank(const std::vector<mp4::StszUnit>& entries) {
    std::vector<mp4::Sample> out;
    for (const auto& e : entries) out.push_back({std::vector<std::uint8_t>(e.size), e.index});
    return out;
}

void check_ts(std::string_view seg) {
    FUZZ_CHECK(seg.size() % 188 == 0 && seg.size() >= 2 * 188);
    std::map<unsigned, unsigned> cc;
    for (std::size_t at = 0; at < seg.size(); at += 188) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(seg.data() + at);
        FUZZ_CHECK(p[0] == 0x47);
        const unsigned pid = (p[1] & 0x1Fu) << 8 | p[2];
        FUZZ_CHECK(pid == 0 || pid == 0xFFF || pid == 0x100 || pid == 0x101, fmt::format("pid {}", pid));
        if (p[3] & 0x20) FUZZ_CHECK(p[4] <= 183);
        const unsigned counter = p[3] & 0x0Fu;
        if (pid == 0x100 || pid == 0x101) {
            auto [it, first] = cc.try_emplace(pid, counter);
            FUZZ_CHECK(first ? counter == 1 : counter == ((it->second + 1) & 0x0F), fmt::format("pid {} cc {}", pid, counter));
            it->second = counter;
        } else {
            FUZZ_CHECK(counter == 0);
        }
    }
}

void check_cuts(const mp4::Mp4Meta& meta, std::uint32_t target_ms) {
    const auto segs = mp4::read_segments(meta, target_ms);
    if (meta.stss.empty()) FUZZ_CHECK(segs.empty());
    if (segs.empty()) return;
    std::uint32_t next = meta.stss.front() - 1;
    std::uint64_t next_audio = 0;
    for (const auto& s : segs) {
        FUZZ_CHECK(s.first_video_sample == next && s.last_video_sample >= s.first_video_sample);
        FUZZ_CHECK(meta.is_sync_sample(s.first_video_sample));
        next = s.last_video_sample + 1;
        if (meta.audio && s.last_audio_sample >= static_cast<std::int64_t>(s.first_audio_sample)) {
            FUZZ_CHECK(s.first_audio_sample == next_audio);
            next_audio = static_cast<std::uint64_t>(s.last_audio_sample) + 1;
        }
    }
    FUZZ_CHECK(next == meta.stsz.size());
    if (meta.audio) FUZZ_CHECK(next_audio == meta.audio->stsz.size());
    // Every cut's bound counted, however large: the count reads inside the tables only.
    (void)mp4::check_segment_costs(meta, segs);
    // The bound from a cut's totals, which spares the count, is never below it.
    for (std::size_t i = 0; i < segs.size(); ++i) {
        namespace writer = file_format::ts::writer;
        FUZZ_CHECK(writer::segment_size_bound(meta, writer::segment_totals(meta, segs[i])) >=
                       writer::segment_size_at_most(meta, segs[i]),
                   fmt::format("cut {}", i));
    }

    // The first few cuts remuxed, as long as their samples are small.
    for (std::size_t i = 0; i < segs.size() && i < 4; ++i) {
        const auto& s = segs[i];
        std::vector<mp4::StszUnit> video(meta.stsz.begin() + s.first_video_sample, meta.stsz.begin() + s.last_video_sample + 1);
        std::optional<std::vector<mp4::StszUnit>> audio;
        if (meta.audio) {
            audio.emplace();
            if (s.last_audio_sample >= static_cast<std::int64_t>(s.first_audio_sample))
                audio->assign(meta.audio->stsz.begin() + s.first_audio_sample, meta.audio->stsz.begin() + s.last_audio_sample + 1);
        }
        std::uint64_t bytes = 0;
        for (const auto& e : video) bytes += e.size;
        if (audio)
            for (const auto& e : *audio) bytes += e.size;
        if (bytes > (1u << 20) || video.size() > 4096) continue;
        const auto v = blank(video);
        const auto a = audio ? std::optional(blank(*audio)) : std::nullopt;
        auto seg = file_format::ts::writer::make_segment(meta, v, a ? std::optional<std::span<const mp4::Sample>>(*a) : std::nullopt);
        if (!seg) continue;
        check_ts(*seg);
        // The bound of a cut is never below what the writer makes of it.
        FUZZ_CHECK(seg->size() <= file_format::ts::writer::segment_size_at_most(meta, s), fmt::format("cut {}", i));
    }
}

void check(const mp4::Mp4Meta& meta) {
    check_tables(meta, "video");
    for (std::size_t i = 1; i < meta.stss.size(); ++i) FUZZ_CHECK(meta.stss[i - 1] < meta.stss[i]);
    if (!meta.stss.empty()) FUZZ_CHECK(meta.stss.front() >= 1 && meta.stss.back() <= meta.stsz.size());
    if (meta.audio) check_tables(*meta.audio, "audio");
    // The least offsets that line the tracks up: one of them starts at 0.
    if (meta.audio) FUZZ_CHECK(meta.start_offset == 0 || meta.audio->start_offset == 0);
    for (std::uint32_t target : {0u, 1000u, 4000u}) check_cuts(meta, target);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::log_to_nowhere();
    return 0;
}

namespace {

// The census a bound judges counts what the record of an accepted file holds; the segments' bound
// refuses only files whose cut is refused in any case.
void check_census(const mp4::TableCensus& census, const mp4::Mp4Meta& meta) {
    FUZZ_CHECK(census.video.samples == meta.stsz.size());
    std::uint64_t bytes = 0;
    for (const auto& s : meta.stsz) bytes += s.size;
    FUZZ_CHECK(census.video.bytes() == bytes);
    FUZZ_CHECK(census.video.sync_entries >= meta.stss.size());
    FUZZ_CHECK(census.video.first_sync == (meta.stss.empty() ? 0 : meta.stss.front()));
    const bool tables = meta.audio && !meta.audio->stsz.empty();
    if (tables) FUZZ_CHECK(census.audio && census.audio->samples == meta.audio->stsz.size());
    if (census.audio) FUZZ_CHECK(meta.audio && census.audio->samples == meta.audio->stsz.size());
    // Its chunks and runs are the entries the record's tables hold, counted before they are read.
    const auto same_entries = [](const mp4::TrackCensus& c, const mp4::SampleTables& t) {
        return c.chunks == t.stco.size() && c.runs == t.stsc.capacity() + t.stts.capacity();
    };
    FUZZ_CHECK(same_entries(census.video, meta));
    if (census.audio) FUZZ_CHECK(same_entries(*census.audio, *meta.audio));
    if (!mp4::check_segment_records(census)) FUZZ_CHECK(!mp4::check_segment_costs(meta, mp4::read_segments(meta, 1000)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The input as a moov payload, then as a whole file.
    std::optional<mp4::TableCensus> census;
    const mp4::TablesBound keep = [&](const mp4::TableCensus& c) -> std::expected<void, std::string> {
        census = c;
        return {};
    };
    if (auto meta = mp4::parse_moov({data, size}, size, keep)) {
        FUZZ_CHECK(census.has_value());
        check_census(*census, *meta);
        check(*meta);
    }

    const auto path = fuzz::scratch_dir() / "input.mp4";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(::write(fd, data, size) == static_cast<ssize_t>(size));
    ::close(fd);
    auto file = file_format::MediaFile::open(path);
    FUZZ_CHECK(file.has_value());
    if (auto meta = mp4::parse_meta_data(std::move(*file))) check(*meta);
    return 0;
}
