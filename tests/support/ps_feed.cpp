/*
 * Splits H.264 and ADTS data into timed pictures and audio frames, packs them into a program
 * stream and sends that as RTP over loopback UDP. Data runs one way: load_stream gives each frame
 * a 90 kHz time, make_packs builds one pack per picture from the header, map and PES builders, and
 * send_packs cuts the packs with rtp_packets. The whole send list is built first, with its due
 * times, then reordered if asked, and only then handed to a UdpSender. Sequence numbers are given
 * before the reordering, so a receiver sees real gaps and late arrivals.
 */
#include "support/ps_feed.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>


namespace zeri::test::ps {

namespace {

// A file that cannot be opened reads as empty rather than raising an error, so a stream loaded
// from it simply has no frames.
Bytes read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// High byte first, the order MPEG and RTP fields use.
void put16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// Spreads 33 bits over five bytes as 3, 15 and 15 bits, each group closed by a marker bit of 1.
// With prefix 2, t = 90000 gives 21 00 05 BF 21. Higher bits of t are dropped.
void put_timestamp(Bytes& out, std::uint8_t prefix, std::uint64_t t) {
    out.push_back(static_cast<std::uint8_t>((prefix << 4) | (((t >> 30) & 7) << 1) | 1));
    out.push_back(static_cast<std::uint8_t>(t >> 22));
    out.push_back(static_cast<std::uint8_t>(((t >> 15) & 0x7F) << 1 | 1));
    out.push_back(static_cast<std::uint8_t>(t >> 7));
    out.push_back(static_cast<std::uint8_t>((t & 0x7F) << 1 | 1));
}

}  // namespace

// The views point into `s`, so its buffer must outlive them. Bytes before the first start code are
// ignored, and no unit returned is empty, which lets callers read u[0] unchecked.
std::vector<View> nal_units(View s) {
    std::vector<View> units;
    std::optional<std::size_t> start;
    std::size_t i = 0;
    while (i + 3 <= s.size()) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            std::size_t end = i;
            // A zero just before 00 00 01 belongs to a 4-byte start code, not to the unit. In 00
            // 00 00 01 67 42 00 00 00 01 the match is at index 7, end steps back to 6, and the
            // unit is 67 42.
            if (end > 0 && s[end - 1] == 0) --end;
            if (start && end > *start) units.push_back(s.subspan(*start, end - *start));
            start = i + 3;
            i += 3;
            continue;
        }
        ++i;
    }
    if (start && *start < s.size()) units.push_back(s.subspan(*start));
    return units;
}

std::vector<Bytes> access_units(View annexb) {
    std::vector<Bytes> aus;
    Bytes current;
    bool has_slice = false;
    for (View u : nal_units(annexb)) {
        const unsigned type = u[0] & 0x1F;
        const bool slice = type >= 1 && type <= 5;
        // first_mb_in_slice is Exp-Golomb coded, where 0 is the single bit 1, so the top bit of
        // the byte after the NAL header marks the first slice of a picture. Later slices of the
        // same picture have it clear.
        const bool begins = slice ? (u.size() > 1 && (u[1] & 0x80)) : (type == 6 || type == 7 || type == 8 || type == 9);
        // Only a picture that already has a slice is closed here. Otherwise SPS, PPS, SEI and the
        // slice after them would each end up as a picture of their own.
        if (begins && has_slice) {
            aus.push_back(std::move(current));
            current.clear();
            has_slice = false;
        }
        current.insert(current.end(), {0, 0, 0, 1});
        current.insert(current.end(), u.begin(), u.end());
        has_slice = has_slice || slice;
    }
    // Parameter sets or SEI left at the end without a slice are not a picture and are dropped.
    if (has_slice) aus.push_back(std::move(current));
    return aus;
}

std::vector<Bytes> adts_frames(View a) {
    std::vector<Bytes> frames;
    std::size_t n = 0;
    // Needs the full 7-byte header and the sync word at n. The first place that lacks either ends
    // the scan; there is no search for a later sync.
    while (n + 7 <= a.size() && a[n] == 0xFF && (a[n + 1] & 0xF0) == 0xF0) {
        // The 13-bit frame length, header included, lies across three bytes: 0x40, 0x2E, 0x7F give
        // 0 + 368 + 3 = 371.
        const std::size_t length = ((a[n + 3] & 3u) << 11) | (a[n + 4] << 3) | (a[n + 5] >> 5);
        // A length below 7 cannot hold its own header, and 0 would keep the loop in place forever.
        // A frame cut off by the end of the data is left out.
        if (length < 7 || n + length > a.size()) break;
        frames.emplace_back(a.begin() + static_cast<std::ptrdiff_t>(n), a.begin() + static_cast<std::ptrdiff_t>(n + length));
        n += length;
    }
    return frames;
}

Stream load_stream(const std::filesystem::path& h264, const std::filesystem::path& aac, unsigned fps,
                   unsigned sample_rate, std::uint16_t width, std::uint16_t height, std::uint64_t start) {
    Stream s;
    s.width = width;
    s.height = height;
    const Bytes video = read_file(h264);
    std::uint64_t i = 0;
    for (auto& au : access_units(video)) {
        bool key = false;
        // NAL type 5 is an IDR slice. The views into `au` are done with before it is moved on the
        // next line.
        for (View u : nal_units(au)) key = key || (u[0] & 0x1F) == 5;
        // Multiplying before dividing keeps rounding from adding up over the frames. At 25 fps
        // pictures are 3600 ticks apart; fps must not be 0.
        s.video.push_back({std::move(au), start + i * 90000 / fps, key});
        ++i;
    }
    if (!aac.empty()) {
        const Bytes audio = read_file(aac);
        std::uint64_t j = 0;
        for (auto& f : adts_frames(audio)) {
            // An AAC frame carries 1024 samples, so at 44100 Hz the offsets are 0, 2089, 4179 and
            // so on, each rounded down from the exact time.
            s.audio.push_back({std::move(f), start + j * 1024 * 90000 / sample_rate});
            ++j;
        }
    }
    return s;
}

// The 33-bit SCR is split 3, 15 and 15 bits with markers between, like a PTS but at other bit
// positions: 86400 gives 44 00 16 8C 04 01. The header is 14 bytes plus the stuffing.
Bytes pack_header(std::uint64_t scr, std::uint8_t stuffing) {
    Bytes out = {0x00, 0x00, 0x01, 0xBA};
    // '01', SCR with its markers, SCR extension 0, marker
    out.push_back(static_cast<std::uint8_t>(0x44 | (((scr >> 30) & 7) << 3) | ((scr >> 28) & 3)));
    out.push_back(static_cast<std::uint8_t>(scr >> 20));
    out.push_back(static_cast<std::uint8_t>((((scr >> 15) & 0x1F) << 3) | 0x04 | ((scr >> 13) & 3)));
    out.push_back(static_cast<std::uint8_t>(scr >> 5));
    out.push_back(static_cast<std::uint8_t>(((scr & 0x1F) << 3) | 0x04));
    out.push_back(0x01);
    // program_mux_rate, two markers
    out.insert(out.end(), {0x01, 0x89, 0xC3});
    // The upper five bits are reserved and set. The same mask is used for the length and for the
    // bytes added below, so the two agree even for a value above 7.
    out.push_back(static_cast<std::uint8_t>(0xF8 | (stuffing & 7)));
    out.insert(out.end(), stuffing & 7u, 0xFF);
    return out;
}

Bytes system_header() {
    Bytes body = {0x80, 0xC4, 0xE1, 0x04, 0xE1, 0x7F,  // rate bound, audio bound 1, video bound 1
                  0xE0, 0xE0, 0x80,                    // video stream, buffer bound
                  0xC0, 0xC0, 0x08};                   // audio stream
    Bytes out = {0x00, 0x00, 0x01, 0xBB};
    put16(out, static_cast<std::uint16_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes program_stream_map(std::uint8_t video_type, std::uint8_t audio_type, std::uint16_t width, std::uint16_t height) {
    // The 0x000A is the length of the descriptor area: tag, length byte and 8 payload bytes, of
    // which the last four are the width and height added below. Changing the descriptor means
    // changing both lengths.
    Bytes entries = {video_type, 0xE0, 0x00, 0x0A,
                     // a descriptor whose payload has the picture size in its bytes 5 to 8
                     0x42, 0x08, 0x01, 0x00, 0x00, 0x19};
    put16(entries, width);
    put16(entries, height);
    entries.insert(entries.end(), {audio_type, 0xC0, 0x00, 0x00});
    Bytes body = {0xE0, 0xFF, 0x00, 0x00};  // current, version; program_stream_info_length 0
    put16(body, static_cast<std::uint16_t>(entries.size()));
    body.insert(body.end(), entries.begin(), entries.end());
    body.insert(body.end(), {0x00, 0x00, 0x00, 0x00});  // CRC, not checked by anyone here
    Bytes out = {0x00, 0x00, 0x01, 0xBC};
    // Counts everything after this field, CRC included: 28 bytes with these entries.
    put16(out, static_cast<std::uint16_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// A DTS is written only together with a PTS; given alone it is ignored. The prefix before each
// time tells the cases apart: 2 for a lone PTS, 3 and 1 for a PTS with its DTS.
Bytes pes(std::uint8_t stream_id, View data, std::optional<std::uint64_t> pts, std::optional<std::uint64_t> dts) {
    Bytes header;
    header.push_back(0x84);  // '10', data aligned
    if (pts && dts) {
        header.push_back(0xC0);
        header.push_back(10);
        put_timestamp(header, 3, *pts);
        put_timestamp(header, 1, *dts);
    } else if (pts) {
        header.push_back(0x80);
        header.push_back(5);
        put_timestamp(header, 2, *pts);
    } else {
        header.push_back(0x00);
        header.push_back(0);
    }
    const std::size_t length = header.size() + data.size();
    // The length field has 16 bits and counts the header too, so with a PTS (8 header bytes) at
    // most 65527 bytes of data fit.
    if (length > 0xFFFF) throw std::length_error("PES payload too long");
    Bytes out = {0x00, 0x00, 0x01, stream_id};
    put16(out, static_cast<std::uint16_t>(length));
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

std::vector<Pack> make_packs(const Stream& s, const PackOptions& o) {
    std::vector<Pack> packs;
    // Runs on across pictures, so no audio frame is packed twice.
    std::size_t a = 0;
    for (std::size_t i = 0; i < s.video.size(); ++i) {
        const auto& f = s.video[i];
        Pack p;
        p.pts = f.pts;
        p.key = f.key;
        // The clock reference is 3600 ticks (40 ms) ahead of the picture's time, held at 0 for
        // early pictures because the unsigned subtraction would wrap.
        p.bytes = pack_header(f.pts > 3600 ? f.pts - 3600 : 0, o.stuffing);
        if (f.key && o.headers_on_key) {
            auto sh = system_header();
            auto map = program_stream_map(o.video_type, o.audio_type, s.width, s.height);
            p.bytes.insert(p.bytes.end(), sh.begin(), sh.end());
            p.bytes.insert(p.bytes.end(), map.begin(), map.end());
        }
        // A 150000-byte picture becomes pieces of 65000, 65000 and 20000 bytes. max_pes_payload
        // must be above 0, or `at` never moves.
        for (std::size_t at = 0; at < f.annexb.size(); at += o.max_pes_payload) {
            const View part = View(f.annexb).subspan(at, std::min(o.max_pes_payload, f.annexb.size() - at));
            // Only the first piece carries the time; the others continue the same picture.
            auto packet = pes(0xE0, part, at == 0 ? std::optional<std::uint64_t>(f.pts) : std::nullopt);
            p.bytes.insert(p.bytes.end(), packet.begin(), packet.end());
        }
        // The last picture has no successor, so it takes all the audio that remains. Elsewhere,
        // with pictures at 90000 and 93600, audio at 90000 and 92089 goes into the first pack and
        // 94179 waits.
        const std::uint64_t next = i + 1 < s.video.size() ? s.video[i + 1].pts : ~std::uint64_t{0};
        for (; o.audio && a < s.audio.size() && s.audio[a].pts < next; ++a) {
            auto packet = pes(0xC0, s.audio[a].adts, s.audio[a].pts);
            p.bytes.insert(p.bytes.end(), packet.begin(), packet.end());
        }
        packs.push_back(std::move(p));
    }
    return packs;
}

// `sequence` is advanced in the caller's variable so numbering continues from pack to pack,
// wrapping after 65535. `mtu` limits the payload alone; the 12-byte RTP header comes on top.
std::vector<Bytes> rtp_packets(View pack, std::uint32_t ssrc, std::uint16_t& sequence, std::uint32_t timestamp,
                               std::size_t mtu) {
    std::vector<Bytes> out;
    for (std::size_t at = 0; at < pack.size(); at += mtu) {
        const std::size_t n = std::min(mtu, pack.size() - at);
        const bool last = at + n == pack.size();
        Bytes p = {0x80, static_cast<std::uint8_t>((last ? 0x80 : 0x00) | 96)};
        put16(p, sequence++);
        for (int shift : {24, 16, 8, 0}) p.push_back(static_cast<std::uint8_t>(timestamp >> shift));
        for (int shift : {24, 16, 8, 0}) p.push_back(static_cast<std::uint8_t>(ssrc >> shift));
        p.insert(p.end(), pack.begin() + static_cast<std::ptrdiff_t>(at), pack.begin() + static_cast<std::ptrdiff_t>(at + n));
        out.push_back(std::move(p));
    }
    return out;
}

UdpSender::UdpSender() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks one. Binding now rather than at the first send gives
    // local_port an answer before anything is sent.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

UdpSender::~UdpSender() {
    if (fd_ >= 0) ::close(fd_);
}

void UdpSender::send(std::uint16_t port, View datagram) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

void UdpSender::send_together(std::uint16_t port, std::span<const Bytes> datagrams) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    // Both vectors get their full size up front, since the messages keep pointers into `parts`,
    // which growth would invalidate.
    std::vector<iovec> parts(datagrams.size());
    std::vector<mmsghdr> messages(datagrams.size());
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
        parts[i] = {const_cast<std::uint8_t*>(datagrams[i].data()), datagrams[i].size()};
        messages[i].msg_hdr.msg_name = &to;
        messages[i].msg_hdr.msg_namelen = sizeof to;
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    // A short count is an error here, as the datagrams would no longer arrive together. Linux
    // takes at most 1024 messages per call, so a longer span throws as well.
    if (::sendmmsg(fd_, messages.data(), static_cast<unsigned>(messages.size()), 0) != static_cast<int>(messages.size()))
        throw std::runtime_error("sendmmsg sent fewer datagrams than given");
}

std::uint16_t UdpSender::local_port() const {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

std::uint16_t send_packs(const UdpSender& sender, std::uint16_t port, const std::vector<Pack>& packs, std::uint32_t ssrc,
                         bool pace, double swapped) {
    return send_packs(sender, port, packs, ssrc, pace, Disorder{.swapped = swapped});
}

std::uint16_t send_packs(const UdpSender& sender, std::uint16_t port, const std::vector<Pack>& packs, std::uint32_t ssrc,
                         bool pace, const Disorder& disorder) {
    using Clock = std::chrono::steady_clock;
    struct Due {
        std::chrono::microseconds at;
        Bytes datagram;
    };
    std::vector<Due> all;
    std::vector<std::pair<std::size_t, Bytes>> copies;  // where each goes, before the swaps
    std::uint16_t sequence = 0;
    for (const auto& pack : packs) {
        const std::size_t first = all.size();
        // Ticks of 90 kHz become microseconds after the first pack: 3600 * 100 / 9 = 40000. All
        // packets of a pack share one due time, and packs must not go back before the first one's
        // time.
        for (auto& datagram : rtp_packets(pack.bytes, ssrc, sequence, static_cast<std::uint32_t>(pack.pts)))
            all.push_back({std::chrono::microseconds((pack.pts - packs.front().pts) * 100 / 9), std::move(datagram)});
        for (std::size_t i = first; disorder.copies_late > 0 && pack.key && i < first + 2 && i < all.size(); ++i)
            copies.emplace_back(first + disorder.copies_late, all[i].datagram);
    }
    std::size_t from = 0;
    if (disorder.first_swapped && all.size() >= 2) {
        // Only the datagrams trade places; the due times stay, so the list remains in time order.
        std::swap(all[0].datagram, all[1].datagram);
        from = 2;
    }
    // The fixed seed makes each run swap the same packets.
    std::mt19937 random(38);
    std::bernoulli_distribution swap(disorder.swapped / 2);  // a swap moves two packets
    for (std::size_t i = from; disorder.swapped > 0 && i + 1 < all.size(); ++i)
        if (swap(random)) {
            std::swap(all[i].datagram, all[i + 1].datagram);
            // Steps past the pair, so a packet just moved back is not carried further by the next
            // swap.
            ++i;
        }
    // From the last, so the places of those before stay where they were counted; the two copies
    // of a key frame come one after the other.
    for (auto c = copies.rbegin(); c != copies.rend(); ++c) {
        // A place beyond the end, as for a key frame near the last pack, becomes the end of the
        // list.
        const std::size_t at = std::min(c->first, all.size());
        // Taking the time of the packet now at that place keeps due times ascending for the paced
        // loop.
        const auto when = at < all.size() ? all[at].at : all.back().at;
        all.insert(all.begin() + static_cast<std::ptrdiff_t>(at), Due{when, std::move(c->second)});
    }
    const auto begin = Clock::now();
    std::size_t sent = 0;
    for (const auto& [at, datagram] : all) {
        // Waits for a time counted from `begin`, so a slow send does not delay all that follow.
        if (pace) std::this_thread::sleep_until(begin + at);
        sender.send(port, datagram);
        if (!pace && ++sent % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    // Copies repeat their original numbers and do not count here.
    return sequence;
}

}  // namespace zeri::test::ps
