// What a stream's video and audio are, as the SDP of an invitation, a program stream or a TS file
// tell it. Each producer fills the members it knows; the others stay empty (texts, bytes, lists),
// absent (`sei`) or 0.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zeri::media {

struct VideoInfo {
    std::string payload_type;
    std::string control;
    std::string codec_name;  // "PS", "H264", "H265", ...
    std::string profile_level_id;
    std::string packetization_mode;
    std::vector<std::string> sprop_parameter_sets;  // Base64 texts as written
    std::vector<std::uint8_t> sps;                  // NAL units with their header byte, no start code
    std::vector<std::uint8_t> pps;
    std::optional<std::vector<std::uint8_t>> sei;
    std::uint32_t clock_rate = 0;
    std::uint16_t pid = 0;  // of the video stream in a TS file
    std::uint16_t width = 0;
    std::uint16_t height = 0;

    bool operator==(const VideoInfo&) const = default;
};

struct AudioInfo {
    std::string payload_type;
    std::string control;
    std::string codec_name;  // "AAC" when taken from an ADTS header
    std::string config;      // AudioSpecificConfig as hexadecimal digits (SDP)
    std::vector<std::uint8_t> audio_specific_config;
    std::string mode;
    std::uint32_t clock_rate = 0;  // the sampling frequency for AAC
    std::uint16_t pid = 0;
    std::uint8_t object_type = 0;
    std::uint8_t channels = 0;

    bool operator==(const AudioInfo&) const = default;
};

struct MetaData {
    std::optional<VideoInfo> video;
    std::optional<AudioInfo> audio;

    bool operator==(const MetaData&) const = default;
};

// One H.264 NAL unit of a device stream, as the program stream carried it.
struct NaluPacket {
    std::vector<std::uint8_t> data;  // no start code, emulation-prevention bytes left in
    std::uint64_t timestamp = 0;     // ms, from the PTS of the pack's video (0 without one)
    // ms the picture is shown after it is decoded (PTS - DTS); 0 unless the stream reorders
    std::uint32_t composition_time = 0;

    bool operator==(const NaluPacket&) const = default;
};

// One raw AAC frame (no ADTS header) of a device stream.
struct AudioFramePacket {
    std::vector<std::uint8_t> data;
    std::uint64_t timestamp = 0;  // ms

    bool operator==(const AudioFramePacket&) const = default;
};

// One video message body's worth: NAL units each behind its 4-byte big-endian length.
struct VideoFramePacket {
    std::vector<std::uint8_t> data;
    std::uint64_t timestamp = 0;  // ms
    std::uint32_t composition_time = 0;
    bool is_key = false;

    bool operator==(const VideoFramePacket&) const = default;
};

}  // namespace zeri::media
