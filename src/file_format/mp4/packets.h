// The MP4 reader's side of a remux: the samples of a segment as packets in their track's clock.
#pragma once
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "file_format/mp4/avdata.h"
#include "file_format/mp4/moov.h"
#include "file_format/packet.h"

namespace zeri::file_format::mp4 {

// Video: dts the decode time, pts that plus the composition offset and the track's shift (never
// below 0), key on sync samples; the bytes are the sample's NAL units behind their lengths of
// `avc1.nal_length_size` bytes and point into `samples`. Fails on a sample the tables do not know.
std::expected<std::vector<MediaPacket>, std::string> video_packets(const Mp4Meta& meta, std::span<const Sample> samples);

// The same for one sample, as a player that reads sample by sample takes them.
std::expected<MediaPacket, std::string> video_packet(const Mp4Meta& meta, const Sample& sample);
std::expected<MediaPacket, std::string> audio_packet(const SampleTables& audio, const Sample& sample);

// Audio: pts and dts the decode time, every frame a key; the bytes point into `samples`.
std::expected<std::vector<MediaPacket>, std::string> audio_packets(const SampleTables& audio,
                                                                   std::span<const Sample> samples);

}  // namespace zeri::file_format::mp4
