/*
 * Turns an MP4 audio entry into ADTS headers in two stages. make_header_fixed28bit takes object
 * type, sampling index and channels from the config, or from the codec text when the config does
 * not parse, and packs them into four bytes. make_adts_header then adds a frame's length to a copy
 * of those bytes, so one fixed part serves a whole stream.
 */
#include "file_format/ts/writer/adts.h"

#include <cctype>
#include <string_view>

namespace zeri::file_format::ts::writer {

namespace mp4 = file_format::mp4;

namespace adts_detail {

struct AdtsFields {
    unsigned object_type = 0;
    unsigned sampling_index = 0;
    unsigned channels = 0;
};

// From the codec text: the audio object type after "mp4a.XX." (none: 1), the rate of the entry.
std::optional<AdtsFields> from_codec_text(const mp4::Mp4a& mp4a) {
    const std::string_view codec = mp4a.codec;
    if (codec.size() < 7 || !codec.starts_with("mp4a.")) return std::nullopt;
    AdtsFields f{1, 0, mp4a.channel_count};
    std::uint32_t rate = mp4a.sample_rate;
    if (codec.size() > 8) {
        unsigned aot = 0;
        for (char c : codec.substr(8)) {
            // Tested before the digit is added, so a long run of digits ends here instead of
            // overflowing.
            if (!std::isdigit(static_cast<unsigned char>(c)) || aot > 100) return std::nullopt;
            aot = aot * 10 + static_cast<unsigned>(c - '0');
        }
        f.object_type = aot;
    }
    // "mp4a.40.5" at 48000 Hz becomes type 2 at 24000 Hz.
    if (f.object_type == 5 || f.object_type == 29) {  // SBR: the core runs at half the rate
        f.object_type = 2;
        rate /= 2;
    }
    f.sampling_index = mp4::sampling_index_of(rate);
    return f;
}

std::optional<AdtsFields> from_config(const mp4::Mp4a& mp4a) {
    auto c = mp4::parse_audio_specific_config(mp4a.config);
    if (!c) return std::nullopt;
    AdtsFields f{c->core_object_type, c->core_sampling_index, c->channel_config};
    // Index 15 means the config spells its rate out, which ADTS has no room for.
    if (f.sampling_index == 15) f.sampling_index = mp4::sampling_index_of(c->core_sample_rate);
    if (f.channels == 0) f.channels = mp4a.channel_count;  // a program config element: the entry's count
    return f;
}

}  // namespace adts_detail

using namespace adts_detail;

std::optional<AdtsFixed> make_header_fixed28bit(const mp4::Mp4a& mp4a) {
    const std::string_view codec = mp4a.codec;
    if (codec.size() < 7) return std::nullopt;
    auto f = from_config(mp4a);
    if (!f) f = from_codec_text(mp4a);
    // ADTS keeps the object type less one in two bits and the channels in three, hence these
    // ranges.
    if (!f || f->object_type < 1 || f->object_type > 4 || f->sampling_index > 12 || f->channels < 1 || f->channels > 7)
        return std::nullopt;
    // ID 0 (MPEG-4) for the MPEG-4 audio object type indication 40, else 1 (MPEG-2 AAC)
    const std::uint8_t id = codec.substr(5, 2) == "40" ? 0xF1 : 0xF9;
    // Type 2, index 4 and two channels end in 0x50, 0x80.
    return AdtsFixed{0xFF, id,
                     static_cast<std::uint8_t>((f->object_type - 1) << 6 | f->sampling_index << 2 | (f->channels >> 2 & 1)),
                     static_cast<std::uint8_t>((f->channels & 3) << 6)};
}

std::array<std::uint8_t, kAdtsHeaderSize> make_adts_header(const AdtsFixed& fixed, std::size_t frame_size) {
    // The 13-bit length counts the header and is split into 2, 8 and 3 bits: a 200-byte frame
    // gives 207, stored as 0, 0x19 and 7.
    const std::size_t f = frame_size + kAdtsHeaderSize;
    return {fixed[0], fixed[1], fixed[2], static_cast<std::uint8_t>(fixed[3] | (f >> 11 & 0x03)),
            static_cast<std::uint8_t>(f >> 3), static_cast<std::uint8_t>((f & 0x07) << 5 | 0x1F), 0xFC};
}

}  // namespace zeri::file_format::ts::writer
