/*
 * Builds MP4 files in memory as byte strings and takes them apart again, so that tests can make
 * and alter them. Building goes from the inside out: each box function puts a size and type before
 * a finished payload, from the sample entries through trak() and moov() to mp4_file().
 * parse_tree() turns bytes into nested boxes, find_all() gives pointers into that tree for
 * changes, and write_tree() works out the sizes afresh. Chunk offsets are written as given and not
 * adjusted, so a caller that moves the media data has to supply matching ones.
 */
#include "support/mp4_boxes.h"

#include <algorithm>
#include <set>
#include <stdexcept>

namespace zeri::test::mp4 {

namespace mp4_boxes_detail {

// Bits, most significant first, into bytes (the last one zero-padded).
class BitWriter {
public:
    void put(std::uint32_t value, unsigned bits) {
        for (unsigned i = bits; i-- > 0;) {
            // A new zero byte starts at every eighth bit, so only 1 bits need setting. With n_ at
            // 5 the mask is 0x80 >> 5 = 0x04.
            if (n_ % 8 == 0) out_.push_back('\0');
            if (value >> i & 1) out_.back() = static_cast<char>(out_.back() | 0x80 >> (n_ % 8));
            ++n_;
        }
    }
    std::string bytes() const { return out_; }

private:
    std::string out_;
    unsigned n_ = 0;
};

std::string descriptor(std::uint8_t tag, std::string_view body, bool four_byte_lengths) {
    std::string out(1, static_cast<char>(tag));
    // Each length byte carries 7 bits, and its top bit says that another follows. A 5-byte body is
    // thus given as 05 or as 80 80 80 05. The real length sits in the last byte alone, so a body
    // has to stay below 128 bytes.
    if (four_byte_lengths) out += std::string("\x80\x80\x80", 3);
    out.push_back(static_cast<char>(body.size()));
    out += body;
    return out;
}

// The index is the rate's place in the table: 44100 gives 4. A rate that is not listed throws.
std::uint32_t sampling_index(std::uint32_t rate) {
    constexpr std::uint32_t kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
    for (std::uint32_t i = 0; i < std::size(kRates); ++i)
        if (kRates[i] == rate) return i;
    throw std::invalid_argument("no sampling index for this rate");
}

// Takes the short header whenever the total fits in 32 bits. A small box that was read with a
// 64-bit size is therefore written back 8 bytes shorter.
std::string sized(std::string_view type, std::string_view payload) {
    if (payload.size() + 8 <= 0xFFFFFFFFull) return box(type, payload);
    return large_box(type, payload);
}

}  // namespace mp4_boxes_detail

using namespace mp4_boxes_detail;

std::string be16(std::uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
std::string be32(std::uint32_t v) { return be16(static_cast<std::uint16_t>(v >> 16)) + be16(static_cast<std::uint16_t>(v)); }
std::string be64(std::uint64_t v) { return be32(static_cast<std::uint32_t>(v >> 32)) + be32(static_cast<std::uint32_t>(v)); }

std::string box(std::string_view type, std::string_view payload) {
    // The size counts the 8 header bytes, so an empty payload gives 8. It is cut to 32 bits, so
    // larger boxes need large_box().
    return be32(static_cast<std::uint32_t>(payload.size() + 8)) + std::string(type) + std::string(payload);
}

std::string full_box(std::string_view type, std::uint8_t version, std::uint32_t flags, std::string_view payload) {
    // Flags take three bytes, so the top byte of the 32-bit value is dropped: 3 becomes 00 00 03.
    return box(type, std::string(1, static_cast<char>(version)) + be32(flags).substr(1) + std::string(payload));
}

std::string large_box(std::string_view type, std::string_view payload) {
    // A 32-bit size of 1 says that the real size follows the type in 64 bits, which makes the
    // header 16 bytes long.
    return be32(1) + std::string(type) + be64(payload.size() + 16) + std::string(payload);
}

std::string avc1_entry(std::string_view sps, std::string_view pps, std::uint8_t nal_length_size) {
    // Bytes 1 to 3 of the SPS are repeated here, as zeros where the SPS is too short. The low two
    // bits of the next byte hold the NAL length size minus one: 4 gives 0xFF.
    std::string avcc{'\x01', sps.size() > 1 ? sps[1] : '\0', sps.size() > 2 ? sps[2] : '\0', sps.size() > 3 ? sps[3] : '\0',
                     static_cast<char>(0xFC | (nal_length_size - 1)), '\xE1'};
    avcc += be16(static_cast<std::uint16_t>(sps.size())) + std::string(sps) + '\x01' +
            be16(static_cast<std::uint16_t>(pps.size())) + std::string(pps);
    std::string body(6, '\0');
    // Together with the 6 zeros above, these fields take 78 bytes, the count parse_tree() skips
    // before the children of an avc1 entry. The 160 by 120 picture size is fixed and does not
    // follow TrackSpec.
    body += be16(1) + std::string(16, '\0') + be16(160) + be16(120) + be32(0x00480000) + be32(0x00480000) + be32(0) +
            be16(1) + std::string(32, '\0') + be16(0x18) + be16(0xFFFF);
    return box("avc1", body + box("avcC", avcc));
}

std::string esds(std::uint8_t object_type_indication, std::optional<std::string> asc, bool four_byte_lengths) {
    std::string dcd(1, static_cast<char>(object_type_indication));
    dcd += '\x15' + std::string(3, '\0') + be32(128000) + be32(128000);
    // Without asc the descriptor with tag 5 is left out altogether, which differs from an empty
    // one.
    if (asc) dcd += descriptor(5, *asc, four_byte_lengths);
    std::string es = be16(1) + '\0' + descriptor(4, dcd, four_byte_lengths) + descriptor(6, "\x02", four_byte_lengths);
    return full_box("esds", 0, 0, descriptor(3, es, four_byte_lengths));
}

std::string mp4a_entry(std::uint16_t channels, std::uint16_t sample_rate, std::string_view children) {
    std::string body(6, '\0');
    // The fixed fields come to 28 bytes, matching parse_tree(). The rate is 16.16 fixed point, so
    // 44100 is stored as 0xAC440000.
    body += be16(1) + std::string(8, '\0') + be16(channels) + be16(16) + be32(0) + be32(std::uint32_t{sample_rate} << 16);
    return box("mp4a", body + std::string(children));
}

std::string aac_lc_config(std::uint32_t rate, unsigned channels) {
    BitWriter w;
    // For 44100 Hz and one channel the bits are 00010 0100 0001 000, which gives the two bytes 12
    // 08.
    w.put(2, 5);
    w.put(sampling_index(rate), 4);
    w.put(channels, 4);
    w.put(0, 3);
    return w.bytes();
}

std::string he_aac_config(std::uint32_t core_rate, unsigned channels) {
    BitWriter w;
    w.put(5, 5);
    w.put(sampling_index(core_rate), 4);
    w.put(channels, 4);
    // The second rate is twice the core rate, so both must be in the table: 22050 gives index 7
    // and then 4 for 44100. The fields add up to 25 bits, so the result is 4 bytes with 7 padding
    // bits.
    w.put(sampling_index(core_rate * 2), 4);
    w.put(2, 5);
    w.put(0, 3);
    return w.bytes();
}

TrackSpec simple_track(std::string handler, std::uint32_t n, std::uint32_t per_chunk, std::uint32_t size,
                       std::uint64_t data_offset, std::uint32_t delta, std::uint32_t gop) {
    TrackSpec t;
    t.handler = std::move(handler);
    if (n) t.stts = {{n, delta}};
    t.sizes.assign(n, size);
    // Rounds up, so per_chunk must not be 0. With n = 10 and per_chunk = 4 there are 3 chunks, and
    // stsc becomes {1, 4}, {3, 2}: the last chunk holds the remaining 2 samples. With n = 3 there
    // is one chunk and the single entry {1, 3}.
    const std::uint32_t chunks = (n + per_chunk - 1) / per_chunk;
    if (chunks) t.stsc = {{1, per_chunk}};
    if (n % per_chunk && chunks > 1) t.stsc.push_back({chunks, n % per_chunk});
    if (n % per_chunk && chunks == 1) t.stsc = {{1, n}};
    for (std::uint32_t c = 0; c < chunks; ++c) t.chunk_offsets.push_back(data_offset + std::uint64_t{c} * per_chunk * size);
    if (gop) {
        t.stss.emplace();
        // Sample numbers start at 1: n = 10 and gop = 5 give 1 and 6.
        for (std::uint32_t s = 0; s < n; s += gop) t.stss->push_back(s + 1);
    }
    return t;
}

std::string trak(const TrackSpec& t) {
    const bool video = t.handler == "vide";
    std::string tkhd = be32(0) + be32(0) + be32(1) + be32(0) + be32(0) + std::string(8, '\0') + be16(0) + be16(0) +
                       be16(video ? 0 : 0x0100) + be16(0) + be32(0x00010000) + be32(0) + be32(0) + be32(0) +
                       be32(0x00010000) + be32(0) + be32(0) + be32(0) + be32(0x40000000) +
                       be32(std::uint32_t{t.width} << 16) + be32(std::uint32_t{t.height} << 16);
    // Version 1 widens the times and the duration to 64 bits, while the timescale stays at 32. The
    // version passed to full_box() below has to agree with this layout.
    std::string mdhd = t.mdhd_version == 1
                           ? be64(0) + be64(0) + be32(t.timescale) + be64(0) + be16(0x55C4) + be16(0)
                           : be32(0) + be32(0) + be32(t.timescale) + be32(0) + be16(0x55C4) + be16(0);
    // The explicit length of 8 keeps the zero byte that ends the name.
    std::string hdlr = be32(0) + t.handler + std::string(12, '\0') + std::string("handler\0", 8);

    std::string entry = t.entry;
    if (entry.empty())
        entry = video ? avc1_entry(kTestSps, kTestPps) : mp4a_entry(1, 44100, esds(0x40, aac_lc_config(44100, 1)));
    std::string stbl = full_box("stsd", 0, 0, be32(1) + entry);
    std::string stts = be32(static_cast<std::uint32_t>(t.stts.size()));
    for (auto [count, delta] : t.stts) stts += be32(count) + be32(delta);
    stbl += full_box("stts", 0, 0, stts);
    // In MP4 a track without stss has only sync samples, so an unset list and an empty one mean
    // different things.
    if (t.stss) {
        std::string stss = be32(static_cast<std::uint32_t>(t.stss->size()));
        for (auto s : *t.stss) stss += be32(s);
        stbl += full_box("stss", 0, 0, stss);
    }
    if (t.ctts) {
        std::string ctts = be32(static_cast<std::uint32_t>(t.ctts->size()));
        for (auto [count, offset] : *t.ctts) ctts += be32(count) + be32(static_cast<std::uint32_t>(offset));
        stbl += full_box("ctts", t.ctts_version, 0, ctts);
    }
    std::string stsc = be32(static_cast<std::uint32_t>(t.stsc.size()));
    for (auto [first, per] : t.stsc) stsc += be32(first) + be32(per) + be32(1);
    stbl += full_box("stsc", 0, 0, stsc);
    // A nonzero size here stands for all samples, and no table follows. With one_size set, only
    // the first entry of sizes counts, along with how many there are.
    std::string stsz = be32(t.one_size && !t.sizes.empty() ? t.sizes[0] : 0) + be32(static_cast<std::uint32_t>(t.sizes.size()));
    if (!t.one_size)
        for (auto s : t.sizes) stsz += be32(s);
    stbl += full_box("stsz", 0, 0, stsz);
    std::string stco = be32(static_cast<std::uint32_t>(t.chunk_offsets.size()));
    // stco keeps only the low 32 bits, so offsets from 4 GiB up need co64.
    for (auto o : t.chunk_offsets) stco += t.co64 ? be64(o) : be32(static_cast<std::uint32_t>(o));
    stbl += full_box(t.co64 ? "co64" : "stco", 0, 0, stco);

    const std::string media_header = video ? full_box("vmhd", 0, 1, std::string(8, '\0')) : full_box("smhd", 0, 0, be32(0));
    std::string mdia = full_box("mdhd", t.mdhd_version, 0, mdhd);
    if (!t.skip_hdlr) mdia += full_box("hdlr", 0, 0, hdlr);
    mdia += box("minf", media_header + box("stbl", stbl));
    std::string edts;
    if (t.edits) {
        std::string elst = be32(static_cast<std::uint32_t>(t.edits->size()));
        for (const auto& e : *t.edits) {
            // An empty edit has media time -1, which becomes all ones in either width, FFFFFFFF in
            // version 0.
            const auto media_time = static_cast<std::uint64_t>(e.media_time);
            elst += t.elst_version == 1 ? be64(e.duration) + be64(media_time)
                                        : be32(static_cast<std::uint32_t>(e.duration)) + be32(static_cast<std::uint32_t>(media_time));
            elst += be16(static_cast<std::uint16_t>(e.rate)) + be16(e.rate_fraction);
        }
        edts = box("edts", full_box("elst", t.elst_version, 0, elst));
    }
    return box("trak", full_box("tkhd", 0, 3, tkhd) + edts + box("mdia", mdia));
}

std::string moov(const std::vector<std::string>& traks) {
    std::string mvhd = be32(0) + be32(0) + be32(1000) + be32(0) + be32(0x00010000) + be16(0x0100) + std::string(10, '\0') +
                       std::string(36, '\0') + std::string(24, '\0') + be32(2);
    std::string payload = full_box("mvhd", 0, 0, mvhd);
    for (const auto& t : traks) payload += t;
    return box("moov", payload);
}

std::string mp4_file(std::string_view moov_box, std::string_view mdat_payload, bool moov_first) {
    // ftyp is 32 bytes long, so the payload of mdat starts at 40 when moov comes last, and at 40
    // plus the size of moov when it comes first. Chunk offsets must be chosen for the order used.
    const std::string ftyp = box("ftyp", "isom" + be32(512) + "isomiso2avc1mp41");
    const std::string mdat = box("mdat", mdat_payload);
    return moov_first ? ftyp + std::string(moov_box) + mdat : ftyp + mdat + std::string(moov_box);
}

std::vector<Box> parse_tree(std::string_view bytes) {
    static const std::set<std::string, std::less<>> kContainers{"moov", "trak", "mdia", "minf", "stbl", "edts", "dinf", "mvex"};
    // Containers whose children follow fixed fields, and how many bytes those take.
    static const std::vector<std::pair<std::string_view, std::size_t>> kHeaded{{"stsd", 8}, {"avc1", 78}, {"mp4a", 28}};
    std::vector<Box> out;
    std::size_t at = 0;
    // Up to 7 bytes left after the last box are ignored, so write_tree() does not bring them back.
    while (bytes.size() - at >= 8) {
        const auto u32 = [&](std::size_t p) {
            return std::uint64_t{static_cast<std::uint8_t>(bytes[p])} << 24 | std::uint64_t{static_cast<std::uint8_t>(bytes[p + 1])} << 16 |
                   std::uint64_t{static_cast<std::uint8_t>(bytes[p + 2])} << 8 | std::uint64_t{static_cast<std::uint8_t>(bytes[p + 3])};
        };
        std::uint64_t size = u32(at);
        std::size_t header = 8;
        if (size == 1) {
            size = u32(at + 8) << 32 | u32(at + 12);
            header = 16;
        } else if (size == 0) {
            // Size 0 means that the box runs to the end of the bytes it lies in. Written back, it
            // gets an explicit size.
            size = bytes.size() - at;
        }
        // The size includes the header, so a smaller one would make the payload length wrap around
        // below.
        if (size < header || size > bytes.size() - at) throw std::invalid_argument("a box runs past its parent");
        Box b;
        b.type = std::string(bytes.substr(at + 4, 4));
        const std::string_view payload = bytes.substr(at + header, size - header);
        std::size_t head = 0;
        bool container = kContainers.contains(b.type);
        for (auto [type, fixed] : kHeaded)
            if (b.type == type && payload.size() >= fixed) container = true, head = fixed;
        if (container) {
            b.container = true;
            // The fixed fields are kept as they are for write_tree(). For stsd they include the
            // entry count, which does not follow changes to children.
            b.head = std::string(payload.substr(0, head));
            b.children = parse_tree(payload.substr(head));
        } else {
            b.payload = std::string(payload);
        }
        out.push_back(std::move(b));
        at += size;
    }
    return out;
}

std::string write_tree(const std::vector<Box>& boxes) {
    std::string out;
    // A container's payload and a leaf's children are ignored, so edits have to go where the
    // container flag points.
    for (const auto& b : boxes) out += sized(b.type, b.container ? b.head + write_tree(b.children) : b.payload);
    return out;
}

// Goes depth first, with a box before its own descendants. The pointers lead into the vectors of
// the tree, so adding or removing boxes in one of them can leave pointers dangling.
std::vector<Box*> find_all(std::vector<Box>& boxes, std::string_view type) {
    std::vector<Box*> out;
    for (auto& b : boxes) {
        if (b.type == type) out.push_back(&b);
        auto inner = find_all(b.children, type);
        out.insert(out.end(), inner.begin(), inner.end());
    }
    return out;
}

}  // namespace zeri::test::mp4
