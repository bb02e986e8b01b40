#include "file_format/mp4/codec.h"

#include <array>
#include <fmt/format.h>

#include "file_format/mp4/moov.h"

namespace zeri::file_format::mp4 {

using media::common::BitReader;
using media::common::ByteReader;

namespace codec_detail {

constexpr std::array<std::uint32_t, 13> kSampleRates{96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                     22050, 16000, 12000, 11025, 8000,  7350};

std::optional<std::uint8_t> object_type(BitReader& r) {
    auto aot = r.bits(5);
    if (!aot) return std::nullopt;
    if (*aot != 31) return static_cast<std::uint8_t>(*aot);
    auto ext = r.bits(6);
    if (!ext) return std::nullopt;
    return static_cast<std::uint8_t>(32 + *ext);
}

// An index and the rate it stands for (index 15: 24 bits of rate follow).
std::optional<std::pair<std::uint8_t, std::uint32_t>> sampling(BitReader& r) {
    auto index = r.bits(4);
    if (!index) return std::nullopt;
    if (*index == 15) {
        auto rate = r.bits(24);
        if (!rate) return std::nullopt;
        return std::pair{std::uint8_t{15}, *rate};
    }
    const std::uint32_t rate = sample_rate_of_index(static_cast<std::uint8_t>(*index));
    if (rate == 0) return std::nullopt;
    return std::pair{static_cast<std::uint8_t>(*index), rate};
}

// An MPEG-4 descriptor length: one to four bytes of seven bits each.
std::optional<std::uint32_t> descriptor_length(ByteReader& r) {
    std::uint32_t len = 0;
    for (int i = 0; i < 4; ++i) {
        auto b = r.u8();
        if (!b) return std::nullopt;
        len = (len << 7) | (*b & 0x7Fu);
        if ((*b & 0x80) == 0) return len;
    }
    return len;
}

// The tag of the next descriptor and its body; nullopt when the tag is another one (or there is
// no byte left), an error when the body runs past the payload.
std::expected<std::optional<Bytes>, std::string> descriptor(ByteReader& r, std::uint8_t tag) {
    auto t = r.u8();
    if (!t || *t != tag) return std::optional<Bytes>{};
    auto len = descriptor_length(r);
    auto body = len ? r.bytes(*len) : std::nullopt;
    if (!body) return std::unexpected(std::string("the esds descriptor runs past its box"));
    return body;
}

// codec and config from the esds payload; both stay empty when it holds no decoder configuration.
std::expected<void, std::string> read_esds(Bytes esds, Mp4a& out) {
    ByteReader r(esds);
    if (!r.skip(4)) return std::unexpected(std::string("the esds box is too short"));
    auto es = descriptor(r, 3);
    if (!es) return std::unexpected(es.error());
    if (!*es) return {};
    ByteReader e(**es);
    auto flags = e.skip(2) ? e.u8() : std::nullopt;  // ES_ID, then the flags
    if (!flags) return std::unexpected(std::string("the esds descriptor runs past its box"));
    bool ok = true;
    if (*flags & 0x80) ok = ok && e.skip(2);  // depends on ES_ID
    if (*flags & 0x40) {
        auto url_len = e.u8();
        ok = ok && url_len && e.skip(*url_len);
    }
    if (*flags & 0x20) ok = ok && e.skip(2);  // OCR ES_ID
    if (!ok) return std::unexpected(std::string("the esds descriptor runs past its box"));

    auto dcd = descriptor(e, 4);
    if (!dcd) return std::unexpected(dcd.error());
    if (!*dcd) return {};
    ByteReader d(**dcd);
    auto oti = d.u8();
    // stream type, buffer size, maximum and average bit rate
    if (!oti || !d.skip(12)) return std::unexpected(std::string("the esds descriptor runs past its box"));
    const std::string prefix = fmt::format("mp4a.{:02X}.", *oti);
    out.codec = prefix + "x";

    auto dsi = descriptor(d, 5);
    if (!dsi) return std::unexpected(dsi.error());
    if (!*dsi || (*dsi)->empty()) return {};
    out.config.assign((*dsi)->begin(), (*dsi)->end());
    BitReader b(**dsi);
    if (auto aot = object_type(b)) out.codec = prefix + std::to_string(*aot);
    return {};
}

// Where the children of an audio sample entry begin: sound entry versions 1 and 2 carry 16 and 36
// more bytes of fixed fields.
std::size_t mp4a_children_at(Bytes body) {
    const unsigned version = body.size() >= 10 ? (body[8] << 8 | body[9]) : 0;
    return version == 1 ? 44 : version == 2 ? 64 : 28;
}

}  // namespace codec_detail

using namespace codec_detail;

std::uint8_t sampling_index_of(std::uint32_t rate) {
    for (std::size_t i = 0; i < kSampleRates.size(); ++i)
        if (kSampleRates[i] == rate) return static_cast<std::uint8_t>(i);
    return 15;
}

std::uint32_t sample_rate_of_index(std::uint8_t index) { return index < kSampleRates.size() ? kSampleRates[index] : 0; }

std::optional<AudioConfig> parse_audio_specific_config(Bytes config) {
    BitReader r(config);
    AudioConfig c;
    auto aot = object_type(r);
    auto rate = aot ? sampling(r) : std::nullopt;
    auto channels = rate ? r.bits(4) : std::nullopt;
    if (!channels) return std::nullopt;
    c.object_type = c.core_object_type = *aot;
    c.sampling_index = c.core_sampling_index = rate->first;
    c.sample_rate = c.core_sample_rate = rate->second;
    c.channel_config = static_cast<std::uint8_t>(*channels);
    if (*aot == 5 || *aot == 29) {  // SBR, PS: the extension rate, then the core's object type
        auto ext = sampling(r);
        auto core = ext ? object_type(r) : std::nullopt;
        if (!core) return std::nullopt;
        c.sample_rate = ext->second;
        c.core_object_type = *core;
    }
    return c;
}

bool names_aac(const Mp4a& mp4a) {
    const std::string_view codec = mp4a.codec;
    if (!codec.starts_with("mp4a.") || codec.size() < 7) return false;
    const std::string_view indication = codec.substr(5, 2);
    return indication == "40" || indication == "66" || indication == "67" || indication == "68";
}

bool is_aac(const Mp4a& mp4a) { return names_aac(mp4a) && parse_audio_specific_config(mp4a.config).has_value(); }

std::expected<Avc1, std::string> parse_avc1(Bytes body) {
    Avc1 out;
    std::vector<std::vector<std::uint8_t>> sps, pps;
    // The children follow the 78 bytes of fixed visual sample entry fields.
    for (auto box : child_boxes(body, 78)) {
        if (box.type != "avcC") continue;
        ByteReader r(box.payload);
        auto head = r.skip(4) ? r.u8() : std::nullopt;
        auto sps_count = head ? r.u8() : std::nullopt;
        if (!sps_count) return std::unexpected(std::string("the avcC box is too short"));
        const auto read_sets = [&r](unsigned count, std::vector<std::vector<std::uint8_t>>& sets) {
            for (unsigned i = 0; i < count; ++i) {
                auto len = r.u16();
                auto bytes = len ? r.bytes(*len) : std::nullopt;
                if (!bytes) return false;
                sets.emplace_back(bytes->begin(), bytes->end());
            }
            return true;
        };
        if (!read_sets(*sps_count & 0x1Fu, sps)) return std::unexpected(std::string("the avcC box is too short"));
        auto pps_count = r.u8();
        if (!pps_count || !read_sets(*pps_count, pps)) return std::unexpected(std::string("the avcC box is too short"));
        out.nal_length_size = static_cast<std::uint8_t>((*head & 0x03u) + 1);
    }
    // A parameter set shorter than its header and profile bytes is of no use to anyone.
    if (sps.empty() || pps.empty() || sps.front().size() < 4 || pps.front().empty())
        return std::unexpected(std::string("the avcC box has no usable parameter sets"));
    out.sps = std::move(sps.front());
    out.pps = std::move(pps.front());
    return out;
}

std::expected<Mp4a, std::string> parse_mp4a(Bytes body) {
    ByteReader r(body);
    Mp4a out;
    auto channels = r.seek(16) ? r.u16() : std::nullopt;
    auto rate = r.seek(24) ? r.u16() : std::nullopt;
    if (!channels || !rate) return std::unexpected(std::string("the mp4a entry is too short"));
    out.channel_count = *channels;
    out.sample_rate = *rate;
    for (auto box : child_boxes(body, mp4a_children_at(body))) {
        if (box.type != "esds") continue;
        if (auto ok = read_esds(box.payload, out); !ok) return std::unexpected(ok.error());
        break;
    }
    return out;
}

}  // namespace zeri::file_format::mp4
