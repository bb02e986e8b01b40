// MP4 boxes written by hand for the reader's tests and fuzz seeds, and an editor that rewrites
// the box tree of files ffmpeg made (tables widened, sample entries replaced). No test framework
// here: the fuzz seed maker links it too.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zeri::test::mp4 {

std::string be16(std::uint16_t v);
std::string be32(std::uint32_t v);
std::string be64(std::uint64_t v);

std::string box(std::string_view type, std::string_view payload);
std::string full_box(std::string_view type, std::uint8_t version, std::uint32_t flags, std::string_view payload);
// A box with the 64-bit size form (size field 1).
std::string large_box(std::string_view type, std::string_view payload);

// An `avc1` sample entry with one `avcC`.
std::string avc1_entry(std::string_view sps, std::string_view pps, std::uint8_t nal_length_size = 4);
// An `esds` box: ES descriptor, decoder configuration (object type indication), and the
// decoder-specific info when `asc` is given. Lengths in one byte, or in four (0x80 0x80 0x80 n).
std::string esds(std::uint8_t object_type_indication, std::optional<std::string> asc, bool four_byte_lengths = false);
// An `mp4a` sample entry (version 0) with the given children.
std::string mp4a_entry(std::uint16_t channels, std::uint16_t sample_rate, std::string_view children);
// AudioSpecificConfig: AAC LC, or explicit SBR over an LC core at `core_rate` doubled.
std::string aac_lc_config(std::uint32_t rate, unsigned channels);
std::string he_aac_config(std::uint32_t core_rate, unsigned channels);

// One edit of an `elst`: segment duration in movie units (the movie timescale is 1000), media
// time in track units (-1: an empty edit), media rate.
struct Edit {
    std::uint64_t duration = 0;
    std::int64_t media_time = 0;
    std::int16_t rate = 1;
    std::uint16_t rate_fraction = 0;
};

struct TrackSpec {
    std::string handler = "vide";
    std::uint32_t timescale = 1000;
    std::uint8_t mdhd_version = 0;
    std::string entry;  // the whole sample entry box; empty: one of the handler's kind
    std::vector<std::pair<std::uint32_t, std::uint32_t>> stts;  // count, delta
    std::vector<std::pair<std::uint32_t, std::uint32_t>> stsc;  // first chunk, samples per chunk
    std::vector<std::uint32_t> sizes;
    bool one_size = false;  // stsz gives the first size for every sample, as CBR audio is written
    std::vector<std::uint64_t> chunk_offsets;
    bool co64 = false;
    std::optional<std::vector<std::uint32_t>> stss;  // none: no box
    std::optional<std::vector<std::pair<std::uint32_t, std::int32_t>>> ctts;
    std::uint8_t ctts_version = 0;
    std::uint16_t width = 160;
    std::uint16_t height = 120;
    bool skip_hdlr = false;
    std::optional<std::vector<Edit>> edits;  // none: no edts box
    std::uint8_t elst_version = 0;
};

// A track of `n` samples of `size` bytes, `per_chunk` to a chunk, `delta` ticks each, laid out
// from `data_offset` on; sync samples every `gop` (0: no stss box).
TrackSpec simple_track(std::string handler, std::uint32_t n, std::uint32_t per_chunk, std::uint32_t size,
                       std::uint64_t data_offset, std::uint32_t delta, std::uint32_t gop);

std::string trak(const TrackSpec& spec);
std::string moov(const std::vector<std::string>& traks);
// ftyp, then moov and an mdat of `mdat_payload` in the order asked. With moov first the chunk
// offsets of the tracks must already count the moov's size.
std::string mp4_file(std::string_view moov_box, std::string_view mdat_payload, bool moov_first = false);

// A parameter set pair that parses (header byte, profile, level...); not a picture anyone decodes.
inline constexpr std::string_view kTestSps{"\x67\x42\xC0\x0D\xDA\x0A\x0F", 7};
inline constexpr std::string_view kTestPps{"\x68\xCE\x3C\x80", 4};

// A box tree for editing. Containers that start with fixed fields before their children (stsd,
// sample entries) keep those fields in `head`.
struct Box {
    std::string type;
    std::string head;     // containers: the bytes before the children
    std::string payload;  // leaves: everything after the header
    std::vector<Box> children;
    bool container = false;
};

std::vector<Box> parse_tree(std::string_view bytes);
std::string write_tree(const std::vector<Box>& boxes);
// Every box of `type` in the tree, depth first.
std::vector<Box*> find_all(std::vector<Box>& boxes, std::string_view type);

}  // namespace zeri::test::mp4
