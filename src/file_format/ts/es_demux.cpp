/*
 * Transport packets enter through push, which learns the PMT PID from PID 0 and the stream PIDs
 * from the PMT, then hands stream packets to one PesAssembler per stream. An assembler gives out a
 * PES only when the next one starts or the file ends, and that PES is then cut into pictures or
 * AAC frames for on_packet. Output therefore trails input by one PES, and end_of_file must follow
 * the last packet of a file to bring out the rest. PIDs, times and pending video outlive a call,
 * so packets have to arrive in stream order.
 */
#include "file_format/ts/es_demux.h"

#include <algorithm>
#include <iterator>

#include "logger/log.h"
#include "media/common/adts.h"
#include "media/common/annexb.h"
#include "media/common/reader.h"

namespace zeri::file_format::ts {

namespace {

// A video buffer that yields no picture is kept for the next PES (parameter sets travel alone);
// past this size it is garbage, not a picture in the making.
constexpr std::size_t kMaxPendingVideo = 16u << 20;

// Big-endian: a size of 5 becomes the bytes 00 00 00 05.
void put_u32(std::string& out, std::size_t v) {
    const auto n = static_cast<std::uint32_t>(v);
    const char b[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)};
    out.append(b, 4);
}

bool is_sync(std::string_view b, std::size_t p) {
    return p + 1 < b.size() && static_cast<std::uint8_t>(b[p]) == 0xFF && (static_cast<std::uint8_t>(b[p + 1]) & 0xF0) == 0xF0;
}

std::uint32_t rate_of(unsigned index) {
    return index < std::size(media::common::kAdtsSampleRates) ? media::common::kAdtsSampleRates[index] : 48000;
}

// Access units of an Annex B buffer: a delimiter starts a new one and is not kept.
std::vector<std::vector<std::string_view>> access_units(std::string_view b) {
    // The views point into b, so that buffer must stay unchanged while they are in use. Units
    // ahead of the first delimiter form an access unit of their own.
    std::vector<std::vector<std::string_view>> aus;
    std::vector<std::string_view> current;
    for (const auto unit : media::common::split_nal_units(media::common::as_bytes(b))) {
        if (unit[0] == 0x09) {
            if (!current.empty()) aus.push_back(std::exchange(current, {}));
            continue;
        }
        current.emplace_back(reinterpret_cast<const char*>(unit.data()), unit.size());
    }
    if (!current.empty()) aus.push_back(std::move(current));
    return aus;
}

}  // namespace

NaluFrame combin_nalu_list_to_frame(const std::vector<std::string_view>& nalus) {
    NaluFrame out;
    AvccSample s;
    for (auto n : nalus) {
        if (n.empty()) continue;
        const unsigned type = static_cast<std::uint8_t>(n[0]) & 0x1F;
        // access_units compares the whole byte with 0x09; the mask here also catches a delimiter
        // with reference bits set, such as 0x29.
        if (type == 9) continue;
        // Types 1 to 5 carry slice data, 5 being an IDR slice. Parameter sets or SEI alone leave
        // picture false, and video_pes then sends nothing for them.
        if (type >= 1 && type <= 5) s.picture = true;
        if (type == 5) s.key = true;
        if (type == 7) out.sps = std::string(n);
        if (type == 8) out.pps = std::string(n);
        put_u32(s.bytes, n.size());
        s.bytes.append(n);
    }
    if (!s.bytes.empty()) out.sample = std::move(s);
    return out;
}

AdtsFrames remove_adts(std::string_view b, std::string_view log_target) {
    AdtsFrames out;
    if (b.size() < 8) return out;
    // The search moves byte by byte, so without this flag a damaged stretch would log a line for
    // each byte skipped.
    bool warned = false;
    std::size_t p = 0;
    while (p + 7 < b.size()) {
        if (!is_sync(b, p)) {
            if (!warned) {
                const unsigned word = (static_cast<std::uint8_t>(b[p]) << 4 | static_cast<std::uint8_t>(b[p + 1]) >> 4) & 0xFFF;
                ZLOG_AT(::zeri::logger::Level::WARN, log_target,
                        "meet invalid ADTS Header,syncword is not 0x0FFF, It is {:X}", word);
                warned = true;
            }
            ++p;
            continue;
        }
        const auto u = [&](std::size_t k) { return static_cast<unsigned>(static_cast<std::uint8_t>(b[p + k])); };
        // Bytes 2 and 3 of 0x50 and 0x80 give index 4, object type 2 and 2 channels; the channel
        // count straddles both bytes.
        const unsigned index = (u(2) >> 2) & 0x0F;
        out.params.sampling_index = static_cast<std::uint8_t>(index);
        out.params.sample_rate = rate_of(index);
        out.params.object_type = static_cast<std::uint8_t>((u(2) >> 6) + 1);
        out.params.channels = static_cast<std::uint16_t>((u(2) & 1) << 2 | u(3) >> 6);
        out.params.sample_size = 16;
        const auto [header, length] = *media::common::adts_frame_size(media::common::as_bytes(b.substr(p)));
        if (header < length && p + length <= b.size()) {
            out.frames.push_back(b.substr(p + header, length - header));
            p += length;
        } else {
            ++p;  // no frame here: look for the next syncword
        }
    }
    return out;
}

bool EsDemuxer::push(std::span<const std::uint8_t, kTsPacket> p) {
    if (p[0] != 0x47) return false;
    // A PID has 13 bits, at most 8191. The initial 10000 lies above that, so nothing matches the
    // PMT, video or audio PID before it has been learned.
    const std::uint32_t pid = (p[1] & 0x1Fu) << 8 | p[2];
    const bool pusi = p[1] & 0x40;
    if (pid == 0) {
        pmt_pid_ = (p[15] & 0x1Fu) << 8 | p[16];
    } else if (pid == 0x11) {
    } else if (pid == pmt_pid_) {
        pmt(p, pusi);
    } else if (pid == video_pid_ || pid == audio_pid_) {
        Packet packet;
        std::copy(p.begin(), p.end(), packet.begin());
        if (pid == video_pid_) {
            // The PES returned is the one this packet ended, not the one it begins.
            if (auto pes = video_.push(packet)) video_pes(*pes);
        } else if (auto pes = audio_.push(packet)) {
            audio_pes(*pes);
        }
    }
    return true;
}

void EsDemuxer::pmt(std::span<const std::uint8_t, kTsPacket> p, bool pusi) {
    const auto s = std::span<const std::uint8_t>(p).subspan(pusi ? 5 : 4);
    const long section_length = (s[1] & 0x0F) << 8 | s[2];
    const long info = (s[10] & 0x0F) << 8 | s[11];
    // Gathered in locals and stored after the walk, so the early return leaves the known PIDs
    // untouched. A stream type the PMT does not list keeps its PID too.
    std::uint32_t video = video_pid_, audio = audio_pid_;
    // An entry takes at least 5 bytes and a 4-byte CRC ends the section, so the last possible
    // start is section_length - 6: length 23 without program info gives entries at 12 and 17.
    // Signed arithmetic keeps a tiny length from wrapping into a huge limit.
    for (long i = 12 + info; i <= section_length - 6;) {
        if (static_cast<std::size_t>(i) + 4 >= s.size()) return;  // runs past the packet: ignored whole
        const std::uint32_t es_pid = (s[i + 1] & 0x1Fu) << 8 | s[i + 2];
        if (s[i] == 0x1B) video = es_pid;
        if (s[i] == 0x0F) audio = es_pid;
        i += 5 + ((s[i + 3] & 0x0F) << 8 | s[i + 4]);
    }
    video_pid_ = video;
    audio_pid_ = audio;
}

void EsDemuxer::end_of_file() {
    if (auto pes = video_.finish()) video_pes(*pes);
    if (auto pes = audio_.finish()) audio_pes(*pes);
}

void EsDemuxer::video_pes(const PesPacket& pes) {
    if (pes.time_flags & 2) {
        video_pts_ = pes.pts;
        video_dts_ = pes.dts;
    }
    std::string_view buffer(reinterpret_cast<const char*>(pes.data.data()), pes.data.size());
    // From here buffer may view pending_video_ itself, so that string must not change until the
    // access units are handled.
    if (!pending_video_.empty()) buffer = pending_video_.append(buffer);

    // Sets from earlier access units of this buffer only; sps_ and pps_ are not consulted for a
    // key frame.
    std::optional<std::string> seen_sps, seen_pps;
    bool took = false;
    for (const auto& au : access_units(buffer)) {
        auto f = combin_nalu_list_to_frame(au);
        if (f.sample && f.sample->picture) {
            AvccSample& s = *f.sample;
            if (s.key && !f.sps) {
                std::string front;
                if (seen_sps) put_u32(front, seen_sps->size()), front += *seen_sps;
                if (seen_pps) put_u32(front, seen_pps->size()), front += *seen_pps;
                s.bytes.insert(0, front);
            }
            took = true;
            if (on_packet) on_packet(MediaPacket{StreamKind::Video, video_pts_, video_dts_, s.key, s.bytes});
        }
        if (f.sps) seen_sps = std::move(f.sps);
        if (f.pps) seen_pps = std::move(f.pps);
    }
    if (sps_.empty() && seen_sps) sps_ = *seen_sps;
    if (pps_.empty() && seen_pps) pps_ = *seen_pps;
    // When something was pending, append has already stored the new bytes there, so only the first
    // PES without a picture needs copying. The size is read before clear ends the view.
    if (took || buffer.size() > kMaxPendingVideo)
        pending_video_.clear();
    else if (pending_video_.empty())
        pending_video_.assign(buffer);
}

void EsDemuxer::audio_pes(const PesPacket& pes) {
    if (pes.time_flags == 2) audio_pts_ = pes.pts;
    // The frames point into pes.data and are valid only while this PES is. All of them go out with
    // the same time, as PTS and DTS alike.
    const auto split = remove_adts(std::string_view(reinterpret_cast<const char*>(pes.data.data()), pes.data.size()), audio_log_target_);
    aac_ = split.params;
    if (on_packet)
        for (auto frame : split.frames) on_packet(MediaPacket{StreamKind::Audio, audio_pts_, audio_pts_, true, frame});
}

}  // namespace zeri::file_format::ts
