// The TS readers of PES headers, PSI and stream descriptions, over the bytes of a file.
// - parse_from, on every packet: a PES comes exactly from a packet whose payload begins with a PES
//   start code of stream 0xE0 or 0xC0, unscrambled, with the header it announces inside the
//   packet; its data is the rest of the packet, its times those the header carries.
// - parse_psi: the PAT, the PMT and the first video packet are the file's own packets, the first
//   of their kind in the order the search meets them before a damaged packet; the search finds
//   them exactly when the first video packet lies below its limit, and reads no further.
// - parse_meta_data: at most 20,000 packets read; a video description holds an SPS, a PPS and that
//   SPS's picture size, an audio one the values of an ADTS header; a stream described has a
//   start packet in the file (the one that ended the PES it was found in).
// Read from a file on disk, each gives what it gives from memory.
#include <fmt/format.h>

#include <algorithm>
#include <fstream>

#include "file_format/file.h"
#include "file_format/ts/meta.h"
#include "file_format/ts/pes.h"
#include "fuzz.h"
#include "media/common/adts.h"
#include "media/common/sps.h"
#include "support/ts_fixtures.h"
#include "ts_input.h"

using namespace zeri;
namespace ts = file_format::ts;
namespace fx = test::ts;
namespace mc = media::common;
using fuzz::escaped;

namespace {

constexpr std::uint32_t kDeep = 20000;  // the default search limit: the whole of any input
constexpr std::uint64_t kModified = 1234567890;

class File {
public:
    explicit File(std::string_view bytes) : bytes_(bytes), whole_(bytes.size() / ts::kPacketSize) {}
    std::size_t whole() const { return whole_; }
    bool sound(std::size_t i) const { return i < whole_ && static_cast<std::uint8_t>(bytes_[i * ts::kPacketSize]) == 0x47; }
    ts::Packet packet(std::size_t i) const {
        ts::Packet p;
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(i * ts::kPacketSize), ts::kPacketSize, p.begin());
        return p;
    }
    bool starts(std::size_t i, std::uint16_t pid) const {
        const ts::Packet p = packet(i);
        return ts::unit_start(p) && ts::pid_of(p) == pid;
    }
    // The first start packet of `pid` from `from` on, before the first damaged or partial packet.
    std::optional<std::size_t> first_start(std::size_t from, std::uint16_t pid) const {
        for (std::size_t i = from; sound(i); ++i)
            if (starts(i, pid)) return i;
        return std::nullopt;
    }
    std::size_t start_count(std::uint16_t pid) const {
        std::size_t n = 0;
        for (std::size_t i = 0; i < whole_; ++i) n += starts(i, pid);
        return n;
    }

private:
    std::string_view bytes_;
    std::size_t whole_;
};

// The bits of a time stamp as the fixtures write `t`, markers and prefix left out.
bool same_time(mc::Bytes at, std::uint64_t t) {
    const std::string written = fx::pes_header(ts::kVideoStreamId, t);
    constexpr std::uint8_t kMask[] = {0x0E, 0xFF, 0xFE, 0xFF, 0xFE};
    for (std::size_t k = 0; k < 5; ++k)
        if ((at[k] & kMask[k]) != (static_cast<std::uint8_t>(written[9 + k]) & kMask[k])) return false;
    return t < (std::uint64_t{1} << 33);
}

void check_pes(const ts::Packet& p, const std::string& where) {
    const auto pes = ts::parse_from(p);
    const unsigned control = (p[3] >> 4) & 3;
    const std::size_t begin = control == 3 ? std::size_t{p[4]} + 5 : 4;
    bool expected = control != 2 && begin + 9 <= ts::kPacketSize;
    mc::Bytes payload;
    std::size_t header_end = 0;
    if (expected) {
        payload = mc::Bytes(p).subspan(begin);
        header_end = 9 + std::size_t{payload[8]};
        expected = payload[0] == 0 && payload[1] == 0 && payload[2] == 1 &&
                   (payload[3] == ts::kVideoStreamId || payload[3] == ts::kAudioStreamId) && (payload[6] & 0x30) == 0 &&
                   header_end <= payload.size() && (payload[7] < 0x80 || payload.size() >= 14) &&
                   (payload[7] < 0xC0 || payload.size() >= 19);
    }
    FUZZ_CHECK(pes.has_value() == expected, where);
    if (!pes) return;
    FUZZ_CHECK(pes->stream_id == payload[3] && pes->packet_length == ((payload[4] << 8) | payload[5]), where);
    const mc::Bytes data = payload.subspan(header_end);
    FUZZ_CHECK(std::ranges::equal(pes->data, data), where);
    if (payload[7] & 0x80) {
        FUZZ_CHECK(same_time(payload.subspan(9, 5), pes->pts), fmt::format("pts {}: {}", pes->pts, where));
        if (payload[7] >= 0xC0)
            FUZZ_CHECK(same_time(payload.subspan(14, 5), pes->dts), fmt::format("dts {}: {}", pes->dts, where));
        else
            FUZZ_CHECK(pes->dts == pes->pts, where);
    } else {
        FUZZ_CHECK(pes->pts == 0 && pes->dts == 0, where);
    }
}

struct Expected {
    std::size_t pat, pmt, video;
    std::uint16_t video_pid;
};

// What the search must find: the first PAT, the first PMT after it, and the first start packet
// after that of the last video stream the PMT lists; PIDs the search gives another meaning (the
// PAT's, the SDT's, the PMT's) never lead further.
std::optional<Expected> expected_psi(const File& f) {
    const auto pat = f.first_start(0, ts::kPatPid);
    if (!pat) return std::nullopt;
    const std::uint16_t pmt_pid = ts::pmt_pid_of(f.packet(*pat));
    if (pmt_pid == ts::kPatPid || pmt_pid == ts::kSdtPid) return std::nullopt;
    const auto pmt = f.first_start(*pat + 1, pmt_pid);
    if (!pmt) return std::nullopt;
    std::optional<std::uint16_t> video_pid;
    for (const auto& s : ts::pmt_streams(f.packet(*pmt)))
        if (s.stream_type == 0x1B || s.stream_type == 0x24) video_pid = s.pid;
    if (!video_pid || *video_pid == ts::kPatPid || *video_pid == ts::kSdtPid || *video_pid == pmt_pid) return std::nullopt;
    const auto video = f.first_start(*pmt + 1, *video_pid);
    if (!video) return std::nullopt;
    return Expected{*pat, *pmt, *video, *video_pid};
}

void check_psi(const File& f, mc::Bytes bytes, std::uint32_t limit, const std::string& detail) {
    ts::MemorySource memory(bytes);
    fuzz::CountedSource source(memory, limit + 1);
    const auto got = ts::parse_psi(source, limit, kModified);
    const auto want = expected_psi(f);
    const std::string what = fmt::format("limit {}: {}", limit, detail);
    FUZZ_CHECK(got.has_value() == (want && want->video < limit), what);
    FUZZ_CHECK(source.reads() <= std::min<std::size_t>(limit, f.whole() + 1), what);
    if (!got) return;
    FUZZ_CHECK(got->psi.pat == f.packet(want->pat) && got->psi.pmt == f.packet(want->pmt), what);
    FUZZ_CHECK(got->video_pid == want->video_pid && got->first_video_packet == want->video, what);
    FUZZ_CHECK(got->psi.modified_time == kModified, what);
    FUZZ_CHECK(source.reads() == want->video + 1, what);
}

void check_meta(const File& f, const std::optional<media::MetaData>& meta, const std::string& detail) {
    if (!meta) return;
    FUZZ_CHECK(meta->video || meta->audio, detail);
    if (const auto& v = meta->video) {
        FUZZ_CHECK(v->codec_name == "H264" && v->clock_rate == 90000, detail);
        FUZZ_CHECK(!v->sps.empty() && (v->sps[0] & 0x1F) == 7 && !v->pps.empty() && (v->pps[0] & 0x1F) == 8, detail);
        FUZZ_CHECK(!v->sei || (!v->sei->empty() && ((*v->sei)[0] & 0x1F) == 6), detail);
        const auto size = mc::get_width_height_from_sps(v->sps).value_or(mc::PictureSize{});
        FUZZ_CHECK(v->width == size.width && v->height == size.height, detail);
        FUZZ_CHECK(v->payload_type.empty() && v->control.empty() && v->profile_level_id.empty() &&
                       v->packetization_mode.empty() && v->sprop_parameter_sets.empty(),
                   detail);
        FUZZ_CHECK(f.start_count(v->pid) >= 1, detail);
    }
    if (const auto& a = meta->audio) {
        FUZZ_CHECK(a->codec_name == "AAC" && a->audio_specific_config.size() == 2, detail);
        FUZZ_CHECK(a->object_type >= 1 && a->object_type <= 4 && a->channels <= 7, detail);
        constexpr std::uint32_t kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                            22050, 16000, 12000, 11025, 8000,  7350};
        FUZZ_CHECK(std::ranges::find(kRates, a->clock_rate) != std::end(kRates), detail);
        FUZZ_CHECK(a->audio_specific_config[0] >> 3 == a->object_type && ((a->audio_specific_config[1] >> 3) & 0x0F) == a->channels,
                   detail);
        FUZZ_CHECK(a->payload_type.empty() && a->control.empty() && a->config.empty() && a->mode.empty(), detail);
        FUZZ_CHECK(f.start_count(a->pid) >= 1, detail);
    }
}

void check_on_disk(std::string_view bytes, const std::optional<media::MetaData>& meta, const std::string& detail) {
    static const auto path = fuzz::scratch_dir() / "meta.ts";
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    auto file = file_format::MediaFile::open(path);
    FUZZ_CHECK(file, file.error());

    ts::MemorySource memory(mc::as_bytes(bytes));
    const auto in_memory = ts::parse_psi(memory, kDeep, kModified);
    const auto on_disk = ts::parse_psi(*file, kDeep);
    FUZZ_CHECK(in_memory.has_value() == on_disk.has_value(), detail);
    if (on_disk) {
        FUZZ_CHECK(on_disk->psi.pat == in_memory->psi.pat && on_disk->psi.pmt == in_memory->psi.pmt &&
                       on_disk->video_pid == in_memory->video_pid &&
                       on_disk->first_video_packet == in_memory->first_video_packet,
                   detail);
    }
    FUZZ_CHECK(ts::parse_meta_data(std::move(*file)) == meta, detail);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::log_to_nowhere();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A copy of its own size: a read past the end is a read past the allocation.
    const std::vector<std::uint8_t> copy(data, data + size);
    const std::string_view bytes = fuzz::as_text(copy.data(), copy.size());
    const File f(bytes);
    const std::string detail = fmt::format("{} bytes", size);

    for (std::size_t i = 0; i < f.whole(); ++i) check_pes(f.packet(i), fmt::format("packet {} of {}", i, detail));

    const auto want = expected_psi(f);
    for (std::uint32_t limit : {kDeep, static_cast<std::uint32_t>(f.whole() / 2)}) check_psi(f, copy, limit, detail);
    if (want) {
        // Found at the first video packet, not before.
        check_psi(f, copy, static_cast<std::uint32_t>(want->video), detail);
        check_psi(f, copy, static_cast<std::uint32_t>(want->video + 1), detail);
    }

    ts::MemorySource memory(copy);
    fuzz::CountedSource source(memory, kDeep);
    const auto meta = ts::parse_meta_data(source);
    FUZZ_CHECK(source.reads() <= std::min<std::size_t>(kDeep, f.whole() + 1), detail);
    check_meta(f, meta, detail);
    check_on_disk(bytes, meta, detail);
    return 0;
}
