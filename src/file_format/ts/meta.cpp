/*
 * Two scans walk a transport stream from its first packet: each finds the PAT, through it the PMT,
 * and through that the streams. parse_psi keeps the raw PAT and PMT packets and stops at the first
 * video start packet. parse_meta_data goes on to gather whole PES until detect_video_info and
 * detect_audio_info find parameter sets and an ADTS header. Stream packets ahead of the PMT go
 * unnoticed in both, because their PID is not known yet. PSI results can be kept in one shared
 * cache, looked up by path and file identity.
 */
#include "file_format/ts/meta.h"

#include "file_format/ts/pes.h"
#include "file_format/ts/segment.h"
#include "logger/log.h"
#include "media/common/adts.h"
#include "media/common/annexb.h"
#include "media/common/sps.h"

ZLOG_FILE_TARGET()

namespace zeri::file_format::ts {

namespace {

constexpr std::uint8_t kH264 = 0x1B;
constexpr std::uint8_t kH265 = 0x24;
constexpr std::uint8_t kAdtsAac = 0x0F;
// Packets the stream description is looked for in: the VOD's default depth.
constexpr std::uint32_t kMetaPackets = kDefaultDetectPackets;

// A failed query and a time at or before the epoch both come out as 0.
std::uint64_t modified_seconds(const MediaFile& file) {
    auto t = file.modified_time();
    return t && *t > 0 ? static_cast<std::uint64_t>(*t) : 0;
}

std::vector<std::uint8_t> to_vector(Bytes b) { return {b.begin(), b.end()}; }

}  // namespace

std::uint16_t pmt_pid_of(const Packet& pat) { return static_cast<std::uint16_t>(((pat[15] & 0x1F) << 8) | pat[16]); }

std::vector<PmtStream> pmt_streams(const Packet& pmt) {
    // Skips the 4-byte packet header and the pointer field, so the offsets below count from the
    // table id.
    const Bytes t = Bytes(pmt).subspan(5);
    const std::size_t section_length = ((t[1] & 0x0Fu) << 8) | t[2];
    const std::size_t program_info_length = ((t[10] & 0x0Fu) << 8) | t[11];
    std::vector<PmtStream> streams;
    // Entries follow 12 fixed bytes and the program info, and the 6 keeps the walk out of the CRC:
    // length 28 with 5 bytes of program info gives entries at 17 and 22. Adding on the left, not
    // subtracting on the right, avoids unsigned wrap for a short length.
    for (std::size_t offset = program_info_length + 12; offset + 6 <= section_length;) {
        // The entries read so far are kept, so a table longer than the packet gives a partial
        // list.
        if (offset + 5 > t.size()) break;
        streams.push_back({t[offset], static_cast<std::uint16_t>(((t[offset + 1] & 0x1F) << 8) | t[offset + 2])});
        const std::size_t es_info_length = ((t[offset + 3] & 0x0Fu) << 8) | t[offset + 4];
        offset += es_info_length + 5;
    }
    return streams;
}

std::optional<PsiScan> parse_psi(const MediaFile& file, std::uint32_t max_count_detect_packet) {
    const std::uint64_t modified = modified_seconds(file);
    FileSource source(file);
    return parse_psi(source, max_count_detect_packet, modified);
}

std::optional<PsiScan> parse_psi(PacketSource& source, std::uint32_t max_count_detect_packet,
                                 std::uint64_t modified_time) {
    PsiScan found;
    found.psi.modified_time = modified_time;
    bool have_pat = false;
    bool have_pmt = false;
    std::uint16_t pmt_pid = kUnknownPid;
    std::uint16_t video_pid = kUnknownPid;
    for (std::uint32_t i = 0;; ++i) {
        // Tested before the depth, so a video start in the last permitted packet still counts:
        // with a depth of 3, packets 0, 1 and 2 may be PAT, PMT and video, and the pass at i = 3
        // returns them. Index 0 can stand for "none yet" because a PAT and a PMT must come before
        // the video packet.
        if (have_pat && have_pmt && video_pid != kUnknownPid && found.first_video_packet != 0) {
            found.video_pid = video_pid;
            return found;
        }
        if (i >= max_count_detect_packet) return std::nullopt;
        auto packet = read_packet(source, i);
        if (!packet) {
            ZLOG_WARN("{}", fault_text(packet.error(), i));
            return std::nullopt;
        }
        const Packet& p = *packet;
        // Only start packets matter here: the tables are read from the packet their section begins
        // in, and the video index wanted is that of a PES start.
        if (!unit_start(p)) continue;
        const std::uint16_t pid = pid_of(p);
        if (pid == kPatPid) {
            // Repeated PATs and PMTs are passed over, so the two stored packets and the PIDs taken
            // from them stay a matching set.
            if (!have_pat) {
                have_pat = true;
                found.psi.pat = p;
                pmt_pid = pmt_pid_of(p);
            }
        } else if (pid == kSdtPid) {
            continue;
        } else if (pid == pmt_pid) {
            if (!have_pmt) {
                have_pmt = true;
                found.psi.pmt = p;
                // With several video streams listed, the last one wins.
                for (const auto& s : pmt_streams(p))
                    if (s.stream_type == kH264 || s.stream_type == kH265) video_pid = s.pid;
            }
        } else if (pid == video_pid) {
            // All conditions at the top of the loop now hold, so the next pass returns and no
            // later start overwrites this index.
            found.first_video_packet = i;
        }
    }
}

SnapshotCache<Psi>& PSI_LIST() {
    // Built on the first call, not at program start. A Psi holds its packets in fixed arrays and
    // owns no heap memory; the size function reports 0 for each entry.
    static SnapshotCache<Psi> cache(MEDIA_CACHE(), [](const Psi&) { return std::size_t{0}; });
    return cache;
}

void add_psi_to_cache(std::string path, const FileIdentity& file, Psi psi) {
    PSI_LIST().put(std::move(path), file, std::move(psi));
}

std::shared_ptr<const Psi> get_psi(const std::string& path, const FileIdentity& file) {
    return PSI_LIST().get(path, file);
}

std::optional<VideoInfo> detect_video_info(Bytes es, std::uint16_t pid) {
    // The last unit of each type wins. These are views into es; their bytes are copied into the
    // result below, which can therefore outlive the PES.
    std::optional<Bytes> sps, pps, sei;
    for (Bytes unit : media::common::split_nal_units(es)) {
        if (unit[0] == 0x09) continue;  // access unit delimiter
        switch (unit[0] & 0x1F) {
            case 6: sei = unit; break;
            case 7: sps = unit; break;
            case 8: pps = unit; break;
            default: break;
        }
    }
    // An empty result makes the collector try the next PES. A missing SEI does not prevent a
    // description.
    if (!sps || !pps) return std::nullopt;
    // An SPS cut short still describes the stream; its size is then unknown (0 × 0).
    const auto size = media::common::get_width_height_from_sps(*sps).value_or(media::common::PictureSize{});
    ZLOG_INFO("calculate video width and height : {} , {}", size.width, size.height);
    VideoInfo video;
    video.codec_name = "H264";
    video.sps = to_vector(*sps);
    video.pps = to_vector(*pps);
    if (sei) video.sei = to_vector(*sei);
    video.clock_rate = 90000;
    video.pid = pid;
    video.width = size.width;
    video.height = size.height;
    ZLOG_INFO("success get video info");
    return video;
}

std::optional<AudioInfo> detect_audio_info(Bytes es, std::uint16_t pid) {
    auto adts = media::common::parse_adts_header(es);
    if (!adts) {
        ZLOG_WARN("meet invalid ADTS Header");
        return std::nullopt;
    }
    const auto& asc = adts->audio_specific_config;
    ZLOG_INFO("get Audio Info : audio_object_type = {}, sample_rate = {},channel_count = {},audio_specific_config = [{}, {}]",
              adts->object_type, adts->sample_rate, adts->channels, asc[0], asc[1]);
    AudioInfo audio;
    audio.codec_name = "AAC";
    audio.audio_specific_config.assign(asc.begin(), asc.end());
    // The audio clock is the sampling rate, not the 90 kHz of the PES times.
    audio.clock_rate = adts->sample_rate;
    audio.pid = pid;
    audio.object_type = adts->object_type;
    audio.channels = adts->channels;
    ZLOG_INFO("success get audio info");
    return audio;
}

std::optional<MetaData> parse_meta_data(MediaFile file) {
    // The source holds only a reference, so the by-value parameter has to live until the parse is
    // over.
    FileSource source(file);
    return parse_meta_data(source);
}

namespace {

// One elementary stream being collected PES by PES until its description is found.
template <class Info>
struct Collector {
    PesAssembler pes;
    // Bound to a field of the MetaData being built: assigning here is what fills the result, so
    // that object must outlive the collector.
    std::optional<Info>& found;
    std::size_t least;  // bytes a PES needs before it is examined
    std::uint16_t pid = kUnknownPid;  // as the PMT lists it
    std::string_view name{};          // as the PMT's line names it

    // False for a stream the PMT does not list, so a file without audio does not hold up the
    // search.
    bool wanted() const { return pid != kUnknownPid && !found; }

    void listed(std::uint16_t stream_pid, std::string_view stream_name) {
        ZLOG_INFO("find {},pid ={}", stream_name, stream_pid);
        pid = stream_pid;
        name = stream_name;
    }

    template <class Detect>
    void take(const Packet& p, Detect&& detect) {
        // A start packet ends the PES collected so far.
        auto whole = pes.push(p);
        // A PES that is too short or yields no description is dropped and the next one tried. Once
        // something is found, detect is not called again.
        if (!found && whole && whole->data.size() >= least) found = detect(Bytes(whole->data));
    }

    void warn_if_missing(std::uint32_t packets) const {
        if (wanted()) ZLOG_WARN("can not get the meta data of {},pid ={} in the first {} packets", name, pid, packets);
    }
};

}  // namespace

std::optional<MetaData> parse_meta_data(PacketSource& source) {
    MetaData meta;
    // One byte is enough to start looking for video units, while an ADTS header takes at least 7.
    Collector<VideoInfo> video{PesAssembler(kVideoStreamId), meta.video, 1};
    Collector<AudioInfo> audio{PesAssembler(kAudioStreamId), meta.audio, 7};
    bool pmt_read = false;
    std::uint16_t pmt_pid = kUnknownPid;
    // A large first picture, or audio muxed in long PES, needs more than a few hundred packets
    // before a second start of the stream makes its first PES whole.
    std::uint32_t i = 0;
    for (; i < kMetaPackets; ++i) {
        if (meta.video && meta.audio) {
            ZLOG_INFO("success get meta data");
            return meta;
        }
        // Stops once each listed stream is described, or at once when the PMT lists neither kind.
        // Without pmt_read the loop would end on its first pass, as nothing is wanted before the
        // PIDs are known.
        if (pmt_read && !video.wanted() && !audio.wanted()) break;
        auto packet = read_packet(source, i);
        if (!packet) {
            // A short read gets no warning here, since that is how the end of the file shows. Any
            // fault ends the loop, but what was found before it is still returned.
            if (packet.error().kind == PacketFault::ReadError) ZLOG_WARN("meet error when try to read ts file");
            if (packet.error().kind == PacketFault::BadSync)
                ZLOG_WARN("meet invalid ts packet header, first byte is not 0x47");
            break;
        }
        const Packet& p = *packet;
        const std::uint16_t pid = pid_of(p);
        if (pid == kPatPid) {
            pmt_pid = pmt_pid_of(p);
        } else if (pid == kSdtPid) {
            continue;
        } else if (pid == pmt_pid) {
            // A repeated PMT is ignored, so the collectors keep their PIDs and the bytes gathered
            // so far.
            if (pmt_read) continue;
            pmt_read = true;
            for (const auto& s : pmt_streams(p)) {
                if (s.stream_type == kH264) {
                    video.listed(s.pid, "h264 video");
                } else if (s.stream_type == kH265) {
                    video.listed(s.pid, "h265 video");
                } else if (s.stream_type == kAdtsAac) {
                    audio.listed(s.pid, "audio");
                }
            }
        } else if (pid == video.pid) {
            video.take(p, [&](Bytes es) {
                ZLOG_INFO("try detect_video_info");
                return detect_video_info(es, pid);
            });
        } else if (pid == audio.pid) {
            audio.take(p, [&](Bytes es) {
                ZLOG_INFO("try detect_audio_info");
                return detect_audio_info(es, pid);
            });
        }
    }
    // At this point i counts the packets taken: a fault at index 40 reports the first 40 packets.
    video.warn_if_missing(i);
    audio.warn_if_missing(i);
    // One described stream is enough for a result; the other field then stays empty.
    if (!meta.video && !meta.audio) return std::nullopt;
    ZLOG_INFO("get meta data over");
    return meta;
}

}  // namespace zeri::file_format::ts
