// What a TS file holds: its PAT and PMT with the first video packet (for serving it in segments),
// and the description of its H.264 video and AAC audio (for publishing it).
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "file_format/cache.h"
#include "file_format/file.h"
#include "file_format/ts/packet.h"
#include "media/stream_info.h"

namespace zeri::file_format::ts {

using media::AudioInfo;
using media::MetaData;
using media::VideoInfo;

struct Psi {
    Packet pat{};
    Packet pmt{};
    // Of the file when this was read: whole seconds since the epoch, 0 when unknown.
    std::uint64_t modified_time = 0;

    bool operator==(const Psi&) const = default;
};

struct PsiScan {
    Psi psi;
    std::uint16_t video_pid = 0;
    std::uint32_t first_video_packet = 0;  // the first start packet of the video stream after the PMT
};

// Looks for the PAT, the PMT, an H.264 or H.265 stream and its first start packet in packets
// 0 .. max_count_detect_packet - 1. nullopt (with a warning for a damaged or missing packet) when
// they are not all found there.
std::optional<PsiScan> parse_psi(const MediaFile& file, std::uint32_t max_count_detect_packet);
std::optional<PsiScan> parse_psi(PacketSource& source, std::uint32_t max_count_detect_packet,
                                 std::uint64_t modified_time);

// The cache of PSI by file path and identity (in the media caches' store).
SnapshotCache<Psi>& PSI_LIST();
void add_psi_to_cache(std::string path, const FileIdentity& file, Psi psi);
// Null when none was read from the file as `file` describes it now.
std::shared_ptr<const Psi> get_psi(const std::string& path, const FileIdentity& file);

// The video (H.264: SPS, PPS, picture size) and AAC audio of the file, read until every stream
// the PMT lists is described or 20,000 packets are read (a warning names each stream left
// undescribed); nullopt when neither was found. Takes the file over and closes it.
std::optional<MetaData> parse_meta_data(MediaFile file);
std::optional<MetaData> parse_meta_data(PacketSource& source);

// The pieces, pure.

// The PMT PID of the first program: bytes 15 and 16 of a PAT packet whose section starts at byte 5.
std::uint16_t pmt_pid_of(const Packet& pat);

struct PmtStream {
    std::uint8_t stream_type = 0;
    std::uint16_t pid = 0;
    bool operator==(const PmtStream&) const = default;
};
// The stream entries of a PMT that fits one packet (section from byte 5, pointer field 0); the
// walk ends where an entry would reach past the packet.
std::vector<PmtStream> pmt_streams(const Packet& pmt);

// H.264 Annex B bytes of one PES: the VideoInfo when both an SPS and a PPS are among its units.
std::optional<VideoInfo> detect_video_info(Bytes es, std::uint16_t pid);
// ADTS bytes of one PES: the AudioInfo of its first header.
std::optional<AudioInfo> detect_audio_info(Bytes es, std::uint16_t pid);

}  // namespace zeri::file_format::ts
