/*
 * Takes RTP datagrams and MPEG program stream packs apart by byte offsets and hands the H.264
 * units and AAC frames found to a media session. The parsing functions keep no state, and the
 * payloads they return are views, so the input bytes must outlive the results. PackHandler::handle
 * runs them in order for one pack: headers, stream map, PES packets, then video units and audio
 * frames. What has to last between packs, such as the codecs named by the last map, the last video
 * time and a cut-off audio frame, lives in the handler, so the packs of a stream belong in one
 * handler and in stream order.
 */
#include "media/program_stream.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "logger/log.h"
#include "media/common/aac_config.h"
#include "media/common/adts.h"

ZLOG_TARGET("zeri::media::avstore");

namespace zeri::media {

namespace {

using common::ByteReader;

// These are the first ids of the video and audio ranges; handle() passes over PES packets with
// other ids.
constexpr std::uint8_t kVideoStreamId = 0xE0;
constexpr std::uint8_t kAudioStreamId = 0xC0;
constexpr std::uint8_t kStreamTypeH264 = 0x1B;
constexpr std::uint8_t kStreamTypeAac = 0x0F;
constexpr std::uint8_t kStreamTypeH265 = 0x24;
constexpr std::uint8_t kStreamTypeG711A = 0x90;
constexpr std::uint8_t kStreamTypeG711U = 0x91;
// A cut-off ADTS frame is at most 8191 bytes; more left over is not a frame.
constexpr std::size_t kMaxAudioRest = 8192;

// The length is tested first, so an offset near or past the end gives false instead of a read
// outside the bytes.
bool start_code_at(Bytes b, std::size_t i, std::uint8_t id) {
    return i + 4 <= b.size() && b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && b[i + 3] == id;
}

// Big-endian; the caller must have checked that i + 1 lies inside b.
std::uint16_t u16_at(Bytes b, std::size_t i) { return static_cast<std::uint16_t>((b[i] << 8) | b[i + 1]); }

// The 33 bits are spread over five bytes as 3, 8, 7, 8 and 7 bits, with marker bits between them
// that are dropped unchecked. The bytes 21 00 05 BF 21 give 2 << 15, 0xBF << 7 and 16, together
// 90000, which is one second. The caller makes sure that i + 4 is inside b.
std::uint64_t timestamp_at(Bytes b, std::size_t i) {
    return (std::uint64_t((b[i] >> 1) & 7u) << 30) | (std::uint64_t{b[i + 1]} << 22) |
           (std::uint64_t(b[i + 2] >> 1) << 15) | (std::uint64_t{b[i + 3]} << 7) | (b[i + 4] >> 1);
}

// Streams whose PES packets carry no optional header (map, padding, private 2, ECM, EMM,
// directory, DSMCC, H.222.1 E): the search steps over them without a word.
bool headerless_stream(std::uint8_t id) {
    return id == 0xBC || id == 0xBE || id == 0xBF || id == 0xF0 || id == 0xF1 || id == 0xF2 || id == 0xF8 ||
           id == 0xFF;
}

constexpr char kHex[] = "0123456789abcdef";

std::string hex2(std::uint8_t v) { return {kHex[v >> 4], kHex[v & 15]}; }

}  // namespace

std::string ssrc_text(std::uint32_t ssrc) {
    std::string out(8, '0');
    // Filled from the right, so leading zeros stay: 0x1A2B becomes 00001a2b.
    for (int i = 7; i >= 0; --i, ssrc >>= 4) out[static_cast<std::size_t>(i)] = kHex[ssrc & 15];
    return out;
}

std::optional<std::string> expected_ssrc_text(std::string_view decimal) {
    std::uint32_t v = 0;
    const auto [end, ec] = std::from_chars(decimal.data(), decimal.data() + decimal.size(), v);
    // from_chars stops at the first character that is not a digit, so the end is compared too:
    // "123" gives 0000007b, while "123x" or a number over 32 bits gives nullopt.
    if (decimal.empty() || ec != std::errc{} || end != decimal.data() + decimal.size()) return std::nullopt;
    return ssrc_text(v);
}

// Half a millisecond is added before the division: 134 ticks give 1, 135 give 2.
std::uint64_t ms_of_90k(std::uint64_t ticks) { return (ticks + 45) / 90; }

std::expected<RtpPacket, std::string> parse_to_rtp_packet(Bytes d) {
    if (d.size() < 12) return std::unexpected(std::string());
    const unsigned version = d[0] >> 6;
    if (version != 2) return std::unexpected("meet invalid rtp packet,version = " + std::to_string(version));
    // The low four bits count CSRC entries of 4 bytes after the fixed 12, so two entries put the
    // start at 20.
    std::size_t start = 12 + 4 * std::size_t{d[0] & 0x0Fu};
    if (d[0] & 0x10) {
        if (start + 4 > d.size()) return std::unexpected(std::string("meet invalid rtp packet"));
        // The extension length counts 32-bit words and leaves out the extension's own 4-byte
        // header.
        start += 4 + 4 * std::size_t{u16_at(d, start + 2)};
    }
    std::size_t end = d.size();
    if (d[0] & 0x20) {
        // The last byte counts the padding, itself included. A count larger than the datagram sets
        // end to 0, which the check below turns into an error.
        const std::size_t pad = d.back();
        end = pad <= end ? end - pad : 0;
    }
    if (end < start) return std::unexpected(std::string("meet invalid rtp packet"));
    RtpPacket p;
    p.ssrc = (std::uint32_t{d[8]} << 24) | (std::uint32_t{d[9]} << 16) | (std::uint32_t{d[10]} << 8) | d[11];
    p.payload = d.subspan(start, end - start);
    p.timestamp = (std::uint32_t{d[4]} << 24) | (std::uint32_t{d[5]} << 16) | (std::uint32_t{d[6]} << 8) | d[7];
    p.sequence_number = u16_at(d, 2);
    p.marker = (d[1] & 0x80) != 0;
    p.payload_type = d[1] & 0x7F;
    return p;
}

PsHeaders parse_ps(Bytes pack) {
    PsHeaders h;
    if (!start_code_at(pack, 0, 0xBA) || pack.size() < 14) return h;
    if ((pack[4] >> 6) != 1) {
        h.warning = "the maker flag is not 0b01, which means it's not mpeg version 2";
        return h;
    }
    // The low three bits of byte 13 count the stuffing bytes after the 14-byte pack header.
    std::size_t at = 14 + (pack[13] & 7u);
    if (at > pack.size()) return h;
    if (start_code_at(pack, at, 0xBB)) {
        if (at + 6 > pack.size()) return h;
        at += 6 + u16_at(pack, at + 4);
        if (at > pack.size()) return h;
        // A map is read only right after a system header. Elsewhere it stays among the PES
        // packets, where find_pes_list steps over it as a headerless stream.
        if (start_code_at(pack, at, 0xBC)) {
            if (at + 6 > pack.size()) return h;
            const std::size_t length = u16_at(pack, at + 4);
            if (at + 6 + length > pack.size()) return h;
            // The view begins at the length field, and the offsets in read_psm are counted from
            // there.
            h.psm = pack.subspan(at + 4, 2 + length);
            at += 6 + length;
        }
    }
    h.ok = true;
    h.pes_offset = at;
    return h;
}

ProgramStreamMap read_psm(Bytes psm) {
    ProgramStreamMap map;
    if (psm.size() < 6) return map;
    const std::size_t info_length = u16_at(psm, 4);
    if (8 + info_length > psm.size()) return map;
    const std::size_t map_length = u16_at(psm, 6 + info_length);
    std::size_t at = 8 + info_length;
    // map_length covers the entries alone, which keeps the CRC behind them from being read as one.
    const std::size_t end = std::min(at + map_length, psm.size());
    while (at + 4 <= end) {
        PsmEntry e{psm[at], psm[at + 1], u16_at(psm, at + 2)};
        if (at + 4 + e.info_length > end) break;
        map.entries.push_back(e);
        if (e.stream_id == kVideoStreamId && e.info_length != 0 && at + 13 < psm.size()) {
            map.width = u16_at(psm, at + 10);
            map.height = u16_at(psm, at + 12);
        }
        at += 4 + e.info_length;
    }
    return map;
}

std::expected<PesPacket, std::string_view> parse_to_pes(Bytes b) {
    if (b.size() <= 8) return std::unexpected("meet incomplete pes header");
    if (b[0] != 0 || b[1] != 0 || b[2] != 1) return std::unexpected("meet invalid pes header");
    if ((b[6] >> 6) != 2) return std::unexpected("error optional pes header,marker is not 0b10");
    if (b[6] & 0x30) return std::unexpected("the data in pes was crambling");
    PesPacket p;
    p.stream_id = b[3];
    // Byte 8 counts the optional header bytes that follow it. Once data_at is known to be within
    // the packet, the checks against 14 and 19 below also keep the five bytes of each timestamp
    // inside it.
    const std::size_t data_at = 9 + std::size_t{b[8]};
    if (data_at > b.size()) return std::unexpected("meet incomplete pes header");
    if (b[7] & 0x80) {
        if (data_at < 14) return std::unexpected("meet incomplete pes header");
        p.pts = timestamp_at(b, 9);
        p.dts = p.pts;
        // With the PTS bit known to be set, this is true just when the DTS bit is set too.
        if (b[7] >= 0xC0) {
            if (data_at < 19) return std::unexpected("meet incomplete pes header");
            p.dts = timestamp_at(b, 14);
        }
    }
    p.data = b.subspan(data_at);
    return p;
}

std::vector<PesPacket> find_pes_list(Bytes b, std::vector<std::string_view>* warnings) {
    std::vector<PesPacket> list;
    // The search calls this only with at least six bytes, so reading the stream id at index 3 is
    // in range.
    auto take = [&](Bytes packet) {
        if (headerless_stream(packet[3])) return;
        auto pes = parse_to_pes(packet);
        if (pes)
            list.push_back(*pes);
        else if (warnings)
            warnings->push_back(pes.error());
    };
    std::size_t i = 0;
    while (b.size() >= 3 && i + 3 <= b.size()) {
        if (!(b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1)) {
            ++i;
            continue;
        }
        if (i + 5 >= b.size()) {
            if (warnings) warnings->push_back("find_pes_list,meet incomplete pes header");
            break;
        }
        const std::size_t length = u16_at(b, i + 4);
        // A length of 0 leaves the packet's size open, and one that reaches the end or beyond is
        // cut there; both take the rest of the bytes and end the search.
        if (length != 0 && i + length + 6 < b.size()) {
            take(b.subspan(i, length + 6));
            // Jumping over the whole packet keeps H.264 start codes in its data from being taken
            // for new packets.
            i += length + 6;
        } else {
            take(b.subspan(i));
            break;
        }
    }
    return list;
}

std::vector<Bytes> get_video_nalu_list(Bytes v) {
    std::vector<Bytes> units;
    const std::size_t n = v.size();
    if (n <= 3) return units;
    std::optional<std::size_t> unit_start;
    std::size_t i = 0;
    while (i + 4 <= n) {
        std::size_t code = 0;
        if (v[i] == 0 && v[i + 1] == 0) {
            // The four-byte code is tried first, or its leading zero would be left at the end of
            // the unit before. For 00 00 00 01 67 42 00 00 01 68 CE the units are 67 42 and 68 CE.
            if (v[i + 2] == 0 && v[i + 3] == 1)
                code = 4;
            else if (v[i + 2] == 1)
                code = 3;
        }
        if (code == 0) {
            ++i;
            continue;
        }
        if (unit_start && i > *unit_start) units.push_back(v.subspan(*unit_start, i - *unit_start));
        unit_start = i + code;
        i += code;
    }
    if (unit_start && *unit_start < n) units.push_back(v.subspan(*unit_start));
    return units;
}

std::size_t split_adts(Bytes a, std::vector<AdtsFrame>& frames) {
    std::size_t n = 0;
    // Seven bytes are the shortest ADTS header; with fewer left, the rest waits for more data.
    while (n + 7 <= a.size()) {
        if (a[n] != 0xFF || (a[n + 1] & 0xF0) != 0xF0) {
            ++n;
            continue;
        }
        const auto [header, length] = *common::adts_frame_size(a.subspan(n));
        // Such a length would make the size of the raw part wrap or leave it empty, and a length
        // of 0 would never move n on.
        if (length <= header) {
            ++n;
            continue;
        }
        // n still points at the header here, so the caller keeps the cut-off frame from its first
        // byte.
        if (n + length > a.size()) break;
        AdtsFrame f;
        f.offset = n;
        f.object_type = static_cast<std::uint8_t>((a[n + 2] >> 6) + 1);
        f.sample_rate = common::adts_sample_rate((a[n + 2] >> 2) & 0x0F);
        // The channel count has its high bit in byte 2 and its low two bits in byte 3. Bytes 50 80
        // at these places mean object type 2, rate index 4 and 2 channels.
        f.channels = static_cast<std::uint8_t>(((a[n + 2] & 1) << 2) | (a[n + 3] >> 6));
        f.raw = a.subspan(n + header, length - header);
        frames.push_back(f);
        n += length;
    }
    return n;
}

std::vector<Bytes> get_audio_frame_list(Bytes a) {
    std::vector<Bytes> raw;
    if (a.size() < 8) return raw;
    std::vector<AdtsFrame> frames;
    split_adts(a, frames);
    for (const auto& f : frames) raw.push_back(f.raw);
    return raw;
}

// Members are initialised in the order they are declared, so session_ is filled before key_ asks
// it for the key, and key_ before the warning texts that use it. The session must not be null.
PackHandler::PackHandler(std::shared_ptr<MediaSession> session, bool video, bool audio)
    : session_(std::move(session)),
      key_(session_->key()),
      video_(video),
      audio_(audio),
      not_mpeg2_("a pack that is not mpeg version 2 in " + key_),
      other_stream_type_("a stream map entry that is neither H.264 nor AAC in " + key_),
      bad_pes_("a pes packet that can not be read in " + key_),
      audio_without_pts_("audio pts = 0 in " + key_),
      other_nalu_type_("meet nalu type in " + key_) {}

void PackHandler::report_left_out(Clock::time_point now) {
    logger::log_left_out(kLogTarget, now,
                         {&not_mpeg2_, &other_stream_type_, &bad_pes_, &audio_without_pts_, &other_nalu_type_});
}

void PackHandler::take_audio(const PesPacket& pes, std::vector<AudioFramePacket>& out, Clock::time_point now) {
    // Bytes before this index were left by earlier PES packets, so a frame that starts there still
    // counts from the old anchor.
    const std::size_t anchor = audio_rest_.size();
    audio_rest_.insert(audio_rest_.end(), pes.data.begin(), pes.data.end());
    std::vector<AdtsFrame> frames;
    const std::size_t used = split_adts(audio_rest_, frames);
    // A PTS of 0 is taken as absent: no new anchor is set and the frames go on counting from the
    // last one.
    bool anchored = pes.pts == 0;
    if (pes.pts == 0) ZLOG_WARN_REPEATED(audio_without_pts_, now, "audio pts = 0");
    for (const auto& f : frames) {
        // A PES's PTS belongs to the first frame that begins in it.
        if (!anchored && f.offset >= anchor) {
            audio_anchor_ms_ = ms_of_90k(pes.pts);
            audio_frames_since_anchor_ = 0;
            anchored = true;
        }
        // A reserved rate index gives 0, which must not become the divisor below.
        const std::uint64_t rate = f.sample_rate ? f.sample_rate : 44100;
        // Each AAC frame is 1024 samples. Counting from the anchor, rather than adding rounded
        // durations, keeps rounding errors from piling up: at 44100 Hz the frame with count 2 is
        // (2048000 + 22050) / 44100 = 46 ms after it.
        const std::uint64_t ts = audio_anchor_ms_ + (audio_frames_since_anchor_ * 1024 * 1000 + rate / 2) / rate;
        ++audio_frames_since_anchor_;
        // The bytes are copied because f.raw points into audio_rest_, which is cut below.
        out.push_back({std::vector<std::uint8_t>(f.raw.begin(), f.raw.end()), ts});
    }
    if (!frames.empty()) {
        const AdtsFrame& f = frames.front();
        const auto asc = common::make_audio_specific_config(f.object_type, f.sample_rate, f.channels);
        auto apply = [&](AudioInfo& info) {
            info.clock_rate = f.sample_rate;
            info.channels = f.channels;
            info.audio_specific_config.assign(asc.begin(), asc.end());
            info.codec_name = "AAC";
        };
        session_->update_audio_info(apply);
    }
    // This has to come after the last use of the frames, since erasing moves the bytes under their
    // views.
    audio_rest_.erase(audio_rest_.begin(), audio_rest_.begin() + static_cast<std::ptrdiff_t>(used));
    if (audio_rest_.size() > kMaxAudioRest) audio_rest_.clear();
}

void PackHandler::handle(Bytes pack, Clock::time_point now) {
    const PsHeaders headers = parse_ps(pack);
    if (!headers.warning.empty()) ZLOG_WARN_REPEATED(not_mpeg2_, now, "{}", headers.warning);

    if (headers.psm) {
        const ProgramStreamMap map = read_psm(*headers.psm);
        for (const auto& e : map.entries) {
            if (e.stream_type == kStreamTypeH264 || e.stream_type == kStreamTypeAac) {
                // A later map that names H.264 or AAC for the id lifts the refusal again.
                if (e.stream_id == kVideoStreamId) h265_ = false;
                if (e.stream_id == kAudioStreamId) g711_ = false;
                continue;
            }
            ZLOG_WARN_REPEATED(other_stream_type_, now, "stream type = 0x{} es id = 0x{},es_info_length = {}",
                               hex2(e.stream_type), hex2(e.stream_id), e.info_length);
            if (e.stream_id == kVideoStreamId && e.stream_type == kStreamTypeH265) {
                h265_ = true;
                if (!h265_logged_) ZLOG_WARN("H.265 video of {} is not republished", key_);
                h265_logged_ = true;
            }
            if (e.stream_id == kAudioStreamId) g711_ = e.stream_type == kStreamTypeG711A || e.stream_type == kStreamTypeG711U;
        }
        session_->update_video_info([&](VideoInfo& v) {
            v.width = map.width;
            v.height = map.height;
        });
    }
    if (!headers.ok) return;

    std::vector<std::string_view> warnings;
    const auto pes_list = find_pes_list(pack.subspan(headers.pes_offset), &warnings);
    for (auto w : warnings) ZLOG_WARN_REPEATED(bad_pes_, now, "{}", w);

    // The video data of all PES packets in the pack is joined before it is split, since a NAL unit
    // may run on from one packet into the next.
    std::vector<std::uint8_t> video;
    std::vector<AudioFramePacket> audio;
    for (const auto& pes : pes_list) {
        if (pes.stream_id == kVideoStreamId && video_ && !h265_) {
            video.insert(video.end(), pes.data.begin(), pes.data.end());
            if (pes.pts != 0) {
                const std::uint64_t pts_ms = ms_of_90k(pes.pts);
                // A DTS counts only when it is present and earlier than the PTS, so the difference
                // below can't wrap. A PTS of 93600 and a DTS of 90000 give 1040 and 1000 ms, a
                // composition time of 40.
                const std::uint64_t dts_ms = pes.dts != 0 && pes.dts < pes.pts ? ms_of_90k(pes.dts) : pts_ms;
                video_ms_ = dts_ms;
                composition_ms_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(pts_ms - dts_ms, 0xFFFFFFFF));
            }
        } else if (pes.stream_id == kAudioStreamId && audio_ && !g711_) {
            take_audio(pes, audio, now);
        }
    }

    if (!video.empty()) {
        std::vector<NaluPacket> units;
        for (Bytes unit : get_video_nalu_list(video)) {
            // get_video_nalu_list makes no empty units, so the first byte exists; its low five
            // bits are the NAL unit type.
            const unsigned type = unit[0] & 0x1F;
            if (type == 7)
                session_->set_sps({unit.begin(), unit.end()});
            else if (type == 8)
                session_->set_pps({unit.begin(), unit.end()});
            else if (type != 1 && type != 5 && type != 6)
                ZLOG_WARN_REPEATED(other_nalu_type_, now, "meet nalu type = {}", type);
            // Parameter sets and units of a type warned about are queued as well. The bytes are
            // copied since the views end with the local buffer, and each unit gets the time of the
            // pack's last video PES that had a PTS, or of an earlier pack if none had.
            units.push_back({std::vector<std::uint8_t>(unit.begin(), unit.end()), video_ms_, composition_ms_});
        }
        session_->append_video(std::move(units));
    }
    if (!audio.empty()) session_->append_audio(std::move(audio));
}

void handle_last_ps(Bytes pack, std::shared_ptr<MediaSession> session, bool video, bool audio) {
    PackHandler handler(std::move(session), video, audio);
    handler.handle(pack);
}

}  // namespace zeri::media
