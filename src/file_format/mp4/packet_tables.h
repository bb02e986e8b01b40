// The MP4 writer's side of a conversion from packets: the packets' bytes are laid out one after
// another in mdat by the caller, and this keeps where each went and its times, then makes the
// track records of make_moov. Video times are 90 kHz; the frames of one audio PES share its time
// and follow each other by 1024 samples.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "file_format/mp4/writer.h"
#include "file_format/packet.h"

namespace zeri::file_format::mp4 {

// Where the lines of PacketTables go: a caller that reports them as its own hands in its targets.
struct PacketTablesLog {
    std::string_view tables = "zeri::file_format::mp4::packet_tables";
    std::string_view timestamps = kMp4WriterLogTarget;  // time stamp repairs
};

class PacketTables {
public:
    explicit PacketTables(PacketTablesLog log = {}) : log_(log) {}

    // A packet whose bytes were written at file offset `at`; `aac` is the audio's format as read
    // with that packet.
    void add(const MediaPacket& packet, std::uint64_t at, const AacParams& aac);
    bool has_video() const { return !v_sizes_.empty(); }

    struct Tracks {
        VideoMetaData video;
        std::optional<AudioMetaData> audio;
    };
    // The records with every offset moved by `shift` bytes; nullopt (logged) when the SPS gives no
    // picture size. Takes the tables: called once.
    std::optional<Tracks> build(std::string_view sps, std::string_view pps, std::uint64_t shift);

private:
    PacketTablesLog log_;
    std::vector<std::uint32_t> v_sizes_, v_pts_, v_dts_, v_comp_, v_keys_;
    std::vector<std::uint64_t> v_offsets_;
    std::vector<std::uint32_t> a_sizes_, a_ts_;
    std::vector<std::uint64_t> a_offsets_;
    AacParams aac_;
    std::optional<std::uint64_t> a_pes_pts_;  // the PES time the last audio frame came with
    std::uint64_t a_in_pes_ = 0;              // frames taken so far at that time
};

}  // namespace zeri::file_format::mp4
