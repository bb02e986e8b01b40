// The TS cutter (read_segments). The first byte chooses the input:
// - even: a file described by the packets that matter (ts_input.h), up to 16384 packets;
// - odd: the bytes of a file, after the cutter's arguments: u16 skip_packet_pace, u32 target
//   milliseconds, u16 video PID, u16 first video packet (big-endian).
// Whatever the file, the segments follow each other without gap or overlap from the first video
// packet to the end of the file (the last packet left out only when a cut falls on it), each but
// the first begins at a video PES start, each closed before the end lasts at most the target,
// and the packet reads stay bounded; only a damaged packet that no video start packet follows
// within the search depth ends the media before the end of the file. A file whose video start packets follow each other at less
// than the target with rising PTS, and which ends on one, is cut where one pass over every packet
// cuts it. Read from a file on disk, the segments are those read from memory.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>

#include "file_format/file.h"
#include "file_format/ts/pes.h"
#include "file_format/ts/segment.h"
#include "fuzz.h"
#include "support/ts_fixtures.h"
#include "ts_input.h"

using namespace zeri;
namespace ts = file_format::ts;
namespace fx = test::ts;
namespace st = fuzz::ts_stream;
using ts::Segment;

namespace {

constexpr std::uint64_t kPtsModulus = std::uint64_t{1} << 33;
// Whole packets of a described file at most: walks over every packet stay cheap.
constexpr std::uint64_t kMaxPackets = std::uint64_t{1} << 14;
// Files up to this many packets are also cut from disk.
constexpr std::uint64_t kOnDisk = 2048;

std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t u32(const std::uint8_t* p) { return (std::uint32_t{u16(p)} << 16) | u16(p + 2); }

float seconds(std::uint64_t ticks) { return static_cast<float>(ticks) / 90000.0f; }
std::uint32_t target_ticks(std::uint32_t target_ms) { return std::max<std::uint32_t>(target_ms * 90u, 1); }

// The PTS of a video start packet; nothing for any other packet.
std::optional<std::uint64_t> video_pts(std::string_view bytes, std::uint16_t pid) {
    if (bytes.size() != ts::kPacketSize) return std::nullopt;
    ts::Packet p;
    std::copy_n(bytes.begin(), ts::kPacketSize, p.begin());
    if (!ts::unit_start(p) || ts::pid_of(p) != pid) return std::nullopt;
    auto pes = ts::parse_from(p);
    if (!pes) return std::nullopt;
    return pes->pts;
}

std::string shown(const std::vector<Segment>& segments) {
    std::vector<std::string> parts;
    for (const auto& s : segments) parts.push_back(fmt::format("{{{}, {}, {}}}", s.duration, s.first_packet, s.last_packet));
    return fmt::format("[{}]", fmt::join(parts, ", "));
}

struct Cut {
    std::uint64_t first = 0;  // the first video packet handed to the cutter
    std::uint64_t count = 0;  // whole packets of the file
    std::uint32_t target_ms = 0;
    std::function<bool(std::uint64_t)> is_video_start;
    std::function<bool(std::uint64_t)> is_damaged;  // a wrong sync byte
};

// Whether the media may stop at packet `stop` (the packets before it are media): at the end of
// the file, or at a damaged packet that no video start packet follows within the search.
bool media_stops_at(const Cut& cut, std::uint64_t stop) {
    if (stop >= cut.count) return stop == cut.count;
    if (!cut.is_damaged(stop)) return false;
    for (std::uint64_t j = stop + 1; j < std::min(cut.count, stop + 1 + ts::kDefaultDetectPackets); ++j)
        if (cut.is_video_start(j) && !cut.is_damaged(j)) return false;
    return true;
}

// What holds for the segments of any file.
void check_cut(const std::vector<Segment>& segments, const Cut& cut, const std::string& detail) {
    const std::string what = fmt::format("{}\nsegments {}", detail, shown(segments));
    if (cut.count <= cut.first + 1) {
        FUZZ_CHECK(segments.empty(), what);
        return;
    }
    if (segments.empty()) {
        // The media stops at its first packet, or at the one after.
        FUZZ_CHECK(media_stops_at(cut, cut.first) || media_stops_at(cut, cut.first + 1), what);
        return;
    }
    FUZZ_CHECK(segments.front().first_packet == cut.first, what);
    // Closed before the end: at most the target, in ticks as the cutter counts them or as written.
    const double longest =
        std::max(cut.target_ms / 1000.0, target_ticks(cut.target_ms) / 90000.0) * (1 + 1e-6) + 1e-9;
    for (std::size_t k = 0; k < segments.size(); ++k) {
        const Segment& g = segments[k];
        FUZZ_CHECK(g.first_packet <= g.last_packet, fmt::format("segment {} is empty: {}", k, what));
        if (k > 0) {
            FUZZ_CHECK(g.first_packet == std::uint64_t{segments[k - 1].last_packet} + 1,
                       fmt::format("segment {} does not follow the one before: {}", k, what));
            FUZZ_CHECK(cut.is_video_start(g.first_packet), fmt::format("segment {} begins on no video start: {}", k, what));
        }
        FUZZ_CHECK(std::isfinite(g.duration) && g.duration >= 0, fmt::format("segment {}: {}", k, what));
        // The last segment runs to the end of the media, however long.
        if (k + 1 < segments.size() || !media_stops_at(cut, std::uint64_t{g.last_packet} + 1))
            FUZZ_CHECK(g.duration <= longest, fmt::format("segment {} longer than the target: {}", k, what));
    }
    // A cut on the media's last packet leaves it out.
    const std::uint64_t end = segments.back().last_packet;
    FUZZ_CHECK(media_stops_at(cut, end + 1) || (cut.is_video_start(end + 1) && media_stops_at(cut, end + 2)),
               fmt::format("the end is lost: {}", what));
}

// Reads bounded however the file looks: every packet a few times over, and once more for each
// hundred packets of the longest run without a video start, which the walks back (a hundred
// packets a step) may cross packet by packet.
std::size_t read_limit(std::uint64_t count, std::uint64_t widest_gap) {
    return static_cast<std::size_t>(4 * count * (widest_gap / 100 + 1) + 1000);
}

// The same cut, read from a file on disk through the reader's block buffer.
void check_on_disk(std::string_view bytes, const std::vector<Segment>& from_memory, std::uint16_t pid,
                   std::uint32_t first, std::uint32_t pace, std::uint32_t target_ms, const std::string& detail) {
    static const auto path = fuzz::scratch_dir() / "cut.ts";
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    auto file = file_format::MediaFile::open(path);
    FUZZ_CHECK(file, file.error());
    auto from_disk = ts::read_segments(*file, pid, first, pace, target_ms);
    FUZZ_CHECK(from_disk && *from_disk == from_memory,
               fmt::format("{}\nfrom disk {}\nfrom memory {}", detail, from_disk ? shown(*from_disk) : from_disk.error(),
                           shown(from_memory)));
}

// A described file (ts_input.h), its packets made when read.
struct Described {
    st::Header header;
    std::vector<std::uint64_t> at;    // packet index of each event, rising
    std::vector<std::string> packets;  // and its bytes
    std::uint64_t first = 2;           // the first event's packet
    std::uint64_t count = 2;           // whole packets
    std::vector<std::pair<std::uint64_t, std::uint64_t>> starts;  // video start packets: index, PTS
    bool damaged = false;                                          // a wrong sync byte somewhere

    // The longest run of packets from the first one on without a video start.
    std::uint64_t widest_gap() const {
        std::uint64_t widest = 0, from = first;
        for (const auto& [i, pts] : starts) {
            if (i < from) continue;
            widest = std::max(widest, i - from);
            from = i + 1;
        }
        return std::max(widest, count > from ? count - from : 0);
    }

    bool is_video_start(std::uint64_t i) const {
        auto it = std::ranges::lower_bound(starts, i, {}, &std::pair<std::uint64_t, std::uint64_t>::first);
        return it != starts.end() && it->first == i;
    }
};

std::string odd_packet(unsigned variant, unsigned low, std::uint64_t& pts) {
    switch (variant) {
        case 0: return fx::packet(fx::kVideoPid, true, fx::pes_header(ts::kVideoStreamId, std::nullopt));
        case 1: {
            std::string p = fx::video_start(pts);
            p[4 + 6] = static_cast<char>(p[4 + 6] | 0x10);  // scrambled
            return p;
        }
        case 2: return fx::packet(fx::kAudioPid, true, fx::pes_header(ts::kAudioStreamId, pts));
        default: {
            // An adaptation field that may leave too little room for the PES header.
            pts = (pts + 16) % kPtsModulus;
            const unsigned length = low % 184;
            return fx::raw_packet(fx::kVideoPid, true, 3,
                                  std::string(1, static_cast<char>(length)) + std::string(length, '\0') +
                                      fx::pes_header(ts::kVideoStreamId, pts));
        }
    }
}

std::string damaged_packet(unsigned variant, std::uint64_t pts) {
    switch (variant) {
        case 0: {
            std::string p = fx::video_start(pts);
            p[0] = 0x46;
            return p;
        }
        case 1: return fx::packet(fx::kVideoPid, false, fx::pes_header(ts::kVideoStreamId, pts));
        case 2: return fx::raw_packet(fx::kVideoPid, true, 2, std::string(1, '\xb7'));
        default: return fx::packet(fx::kAudioPid + 1, true, fx::pes_header(ts::kVideoStreamId, pts));
    }
}

Described describe(const std::uint8_t* data, std::size_t size) {
    Described d;
    d.header = {u16(data + 1), u16(data + 3), u16(data + 5), data[7]};
    std::uint64_t pts = 90000;
    std::uint64_t next = 2;
    for (std::size_t k = st::kHeaderSize; k + 4 <= size; k += 4) {
        const unsigned kind = data[k] >> 5;
        const std::uint64_t at = next + (((data[k] & 0x1Fu) << 8) | data[k + 1]);
        const std::uint64_t value = u16(data + k + 2);
        if (at >= kMaxPackets) break;
        std::string p;
        switch (kind < 4 ? st::Kind::Video : static_cast<st::Kind>(kind)) {
            case st::Kind::Video: pts = (pts + value * 16) % kPtsModulus; break;
            case st::Kind::Jump: pts = (pts + value * 90000) % kPtsModulus; break;
            case st::Kind::Back: pts = (pts + kPtsModulus - value * 16) % kPtsModulus; break;
            case st::Kind::Odd: p = odd_packet(static_cast<unsigned>(value >> 14), value & 0x3FFF, pts); break;
            case st::Kind::Damage:
                p = damaged_packet(static_cast<unsigned>(value >> 14), pts);
                d.damaged = d.damaged || p[0] != 0x47;
                break;
        }
        if (p.empty()) p = fx::video_start(pts);
        if (auto v = video_pts(p, fx::kVideoPid)) d.starts.emplace_back(at, *v);
        d.at.push_back(at);
        d.packets.push_back(std::move(p));
        next = at + 1;
    }
    if (!d.at.empty()) d.first = d.at.front();
    d.count = std::min(next + d.header.tail, kMaxPackets);
    return d;
}

// Packets of a described file, made as they are read.
class DescribedSource final : public ts::PacketSource {
public:
    explicit DescribedSource(const Described& d) : d_(d) {}
    std::expected<std::uint64_t, std::string> size() const override {
        return d_.count * ts::kPacketSize + d_.header.partial % ts::kPacketSize;
    }
    std::expected<std::size_t, std::string> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
        const std::uint64_t end = *size();
        if (offset % ts::kPacketSize == 0 && out.size() == ts::kPacketSize && offset / ts::kPacketSize < d_.count) {
            const std::string& p = packet(offset / ts::kPacketSize);
            std::memcpy(out.data(), p.data(), ts::kPacketSize);
            return ts::kPacketSize;
        }
        std::size_t n = 0;
        while (n < out.size() && offset + n < end) {
            const std::uint64_t at = offset + n;
            const std::size_t within = at % ts::kPacketSize;
            const std::string& p = packet(at / ts::kPacketSize);
            const std::size_t take = static_cast<std::size_t>(
                std::min<std::uint64_t>({out.size() - n, ts::kPacketSize - within, end - at}));
            std::memcpy(out.data() + n, p.data() + within, take);
            n += take;
        }
        return n;
    }
    const std::string& packet(std::uint64_t i) const {
        static const std::string pat = fx::pat_packet();
        static const std::string pmt = fx::pmt_packet({{0x1B, fx::kVideoPid}, {0x0F, fx::kAudioPid}});
        static const std::string filler = fx::filler();
        if (i == 0) return pat;
        if (i == 1) return pmt;
        auto it = std::ranges::lower_bound(d_.at, i);
        return it != d_.at.end() && *it == i ? d_.packets[static_cast<std::size_t>(it - d_.at.begin())] : filler;
    }

private:
    const Described& d_;
};

// Video start packets at less than the target apart with rising PTS, the last packet one of
// them, nothing damaged: every jump of the cutter lands before a video start packet, and the cut
// is that of one pass over them.
bool plain(const Described& d, std::uint32_t target_ms) {
    if (d.damaged || d.header.tail != 0 || d.starts.empty()) return false;
    if (d.starts.front().first != d.first || d.starts.back().first != d.count - 1) return false;
    for (std::size_t k = 1; k < d.starts.size(); ++k) {
        const auto before = d.starts[k - 1].second, now = d.starts[k].second;
        if (now <= before || now - before >= target_ticks(target_ms)) return false;
    }
    return true;
}

// One pass: the segment ends before the last video start below the target when the next one
// lies beyond it, or right before one that hits the target.
std::vector<Segment> one_pass(const Described& d, std::uint32_t target_ms) {
    std::vector<Segment> out;
    const std::uint64_t last = d.count - 1;
    if (d.first >= last) return out;
    const std::uint64_t target = target_ticks(target_ms);
    const auto u32 = [](std::uint64_t v) { return static_cast<std::uint32_t>(v); };
    std::uint64_t s = d.first;
    std::uint64_t start = d.starts.front().second;
    auto below = d.starts.front();
    for (std::size_t k = 1; k < d.starts.size(); ++k) {
        const auto [c, pts] = d.starts[k];
        if (pts - start == target) {
            out.push_back({static_cast<float>(target_ms) / 1000.0f, u32(s), u32(c - 1)});
            s = c;
            start = pts;
        } else if (pts - start > target) {
            out.push_back({seconds(below.second - start), u32(s), u32(below.first - 1)});
            s = below.first;
            start = below.second;
        }
        below = {c, pts};
    }
    if (s < last) out.push_back({seconds(d.starts.back().second - start), u32(s), u32(last)});
    return out;
}

void check_described(const std::uint8_t* data, std::size_t size) {
    if (size < st::kHeaderSize) return;
    const Described d = describe(data, size);
    const auto& h = d.header;
    const std::string detail = fmt::format("pace {}, target {} ms, first {}, {} packets, {} events", h.pace, h.target_ms,
                                           d.first, d.count, d.at.size());
    DescribedSource packets(d);
    fuzz::CountedSource source(packets, read_limit(d.count, d.widest_gap()));
    auto segments = ts::read_segments(source, fx::kVideoPid, static_cast<std::uint32_t>(d.first), h.pace, h.target_ms);
    FUZZ_CHECK(segments, detail);
    check_cut(*segments,
              {d.first, d.count, h.target_ms, [&](std::uint64_t i) { return d.is_video_start(i); },
               [&](std::uint64_t i) { return i < d.count && packets.packet(i)[0] != 0x47; }},
              detail);
    if (plain(d, h.target_ms)) {
        const auto want = one_pass(d, h.target_ms);
        FUZZ_CHECK(*segments == want, fmt::format("{}\ncut {}\none pass {}", detail, shown(*segments), shown(want)));
    }
    if (d.count <= kOnDisk) {
        std::string bytes;
        for (std::uint64_t i = 0; i < d.count; ++i) bytes += packets.packet(i);
        bytes += packets.packet(d.count).substr(0, h.partial % ts::kPacketSize);
        check_on_disk(bytes, *segments, fx::kVideoPid, static_cast<std::uint32_t>(d.first), h.pace, h.target_ms, detail);
    }
}

void check_raw(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kArgs = 11;
    if (size < kArgs) return;
    const std::uint16_t pace = u16(data + 1);
    const std::uint32_t target_ms = u32(data + 3);
    const std::uint16_t pid = u16(data + 7) & 0x1FFF;
    const std::uint16_t first = u16(data + 9);
    const std::string_view bytes = fuzz::as_text(data + kArgs, size - kArgs);
    const std::uint64_t count = bytes.size() / ts::kPacketSize;
    const std::string detail = fmt::format("pace {}, target {} ms, pid {}, first {}, {} bytes", pace, target_ms, pid,
                                           first, bytes.size());

    // A copy of its own size: a read past the end is a read past the allocation.
    const std::vector<std::uint8_t> file(bytes.begin(), bytes.end());
    ts::MemorySource memory(file);
    fuzz::CountedSource source(memory, read_limit(count, count));
    auto segments = ts::read_segments(source, pid, first, pace, target_ms);
    FUZZ_CHECK(segments, detail);
    check_cut(*segments,
              {first, count, target_ms,
               [&](std::uint64_t i) { return video_pts(bytes.substr(i * ts::kPacketSize, ts::kPacketSize), pid).has_value(); },
               [&](std::uint64_t i) { return i < count && bytes[i * ts::kPacketSize] != 0x47; }},
              detail);
    check_on_disk(bytes, *segments, pid, first, pace, target_ms, detail);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::log_to_nowhere();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    if (data[0] % 2 == 0)
        check_described(data, size);
    else
        check_raw(data, size);
    return 0;
}
