// What the file publishers make of a file's media, from bytes as they come. The first byte
// chooses the reader:
// - 0: H.264 Annex B to frames: every frame is whole 4-byte-length units, each a slice that stands
//   in the input in order, key exactly when one is an IDR slice;
// - 1: ADTS to raw frames: each frame lies inside the input, after the one before;
// - 2 to 4: sample NAL units behind 1 to 3-byte lengths widened to 4 bytes: the result walks as
//   4-byte units of the same bodies, and narrows back to the input; 5: 4-byte lengths stay as
//   they are;
// - 6: a `moov` payload: the sample lists of its tracks and their sending order keep every sample,
//   each track in its own order, and no audio sample goes before a video sample it follows.
#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "fuzz.h"
#include "rtmp/mp4_file_client.h"
#include "rtmp/ts_file_client.h"

using namespace zeri;
using fuzz::escaped;

namespace {

using rtmp::Buffer;
using rtmp::ByteView;

std::string text(ByteView b) { return escaped({reinterpret_cast<const char*>(b.data()), b.size()}); }

// The units of a frame or sample behind `width`-byte lengths; nothing when they do not tile it.
std::optional<std::vector<ByteView>> units_of(ByteView data, std::size_t width) {
    std::vector<ByteView> out;
    std::size_t at = 0;
    while (at < data.size()) {
        if (data.size() - at < width) return std::nullopt;
        std::size_t n = 0;
        for (std::size_t i = 0; i < width; ++i) n = (n << 8) | data[at + i];
        at += width;
        if (n > data.size() - at) return std::nullopt;
        out.push_back(data.subspan(at, n));
        at += n;
    }
    return out;
}

void check_annexb(ByteView in) {
    const auto frames = rtmp::annexb_to_avcc(in);
    std::size_t from = 0;  // where the next unit may be found in the input
    for (const auto& f : frames) {
        const auto units = units_of(f.data, 4);
        FUZZ_CHECK(units && !units->empty(), text(in));
        bool key = false;
        for (const auto& u : *units) {
            FUZZ_CHECK(!u.empty(), text(in));
            const unsigned type = u[0] & 0x1F;
            FUZZ_CHECK(type >= 1 && type <= 5, fmt::format("type {} in {}", type, text(in)));
            key = key || type == 5;
            const auto at = std::search(in.begin() + static_cast<std::ptrdiff_t>(from), in.end(), u.begin(), u.end());
            FUZZ_CHECK(at != in.end(), text(in));
            from = static_cast<std::size_t>(at - in.begin()) + u.size();
        }
        FUZZ_CHECK(key == f.is_key, text(in));
    }
}

void check_adts(ByteView in) {
    const auto frames = rtmp::get_audio_frame_list(in);
    const std::uint8_t* previous_end = in.data();
    for (const auto& f : frames) {
        FUZZ_CHECK(!f.empty() && f.data() >= previous_end + 7 && f.data() + f.size() <= in.data() + in.size(), text(in));
        previous_end = f.data() + f.size();
    }
}

void check_lengths(ByteView in, std::uint8_t width) {
    const auto wide = rtmp::to_four_byte_lengths(in, width);
    if (width == 4) {
        // Already the announced width: passed on as it is, whatever it holds.
        FUZZ_CHECK(wide && std::equal(wide->begin(), wide->end(), in.begin(), in.end()), text(in));
        return;
    }
    const auto narrow = units_of(in, width);
    FUZZ_CHECK(wide.has_value() == narrow.has_value(), text(in));
    if (!wide) return;
    const auto units = units_of(*wide, 4);
    FUZZ_CHECK(units && units->size() == narrow->size(), text(in));
    Buffer back;
    for (std::size_t i = 0; i < units->size(); ++i) {
        FUZZ_CHECK(std::equal((*units)[i].begin(), (*units)[i].end(), (*narrow)[i].begin(), (*narrow)[i].end()), text(in));
        const std::size_t n = (*units)[i].size();
        for (std::size_t k = width; k > 0; --k) back.push_back(static_cast<std::uint8_t>(n >> (8 * (k - 1))));
        back.insert(back.end(), (*units)[i].begin(), (*units)[i].end());
    }
    FUZZ_CHECK(std::equal(back.begin(), back.end(), in.begin(), in.end()), text(in));
}

void check_moov(ByteView in) {
    auto meta = file_format::mp4::parse_moov(in);
    if (!meta) return;
    const auto video = rtmp::get_video_sample_list(*meta);
    FUZZ_CHECK(video.size() == meta->stsz.size(), text(in));
    std::vector<rtmp::MediaSample> audio;
    if (meta->audio) audio = rtmp::get_audio_sample_list(*meta->audio);
    const auto order = rtmp::sort_sample_list(video, audio);
    FUZZ_CHECK(order.size() == video.size() + audio.size(), text(in));
    std::size_t v = 0, a = 0;
    for (const auto& s : order) {
        if (s.kind == rtmp::SampleKind::Video) {
            FUZZ_CHECK(v < video.size() && s == video[v], text(in));
            ++v;
        } else {
            FUZZ_CHECK(a < audio.size() && s == audio[a], text(in));
            // Placed before the video sample that follows it only when earlier than that sample.
            FUZZ_CHECK(v == 0 || v == video.size() || s.timestamp < video[v].timestamp, text(in));
            ++a;
        }
    }
    for (std::size_t i = 1; i < video.size(); ++i)
        FUZZ_CHECK(video[i].delta == video[i].timestamp - video[i - 1].timestamp, text(in));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // A copy of its own size, so that a read past the end is a read past the allocation.
    const Buffer in(data + 1, data + size);
    switch (data[0] % 7) {
        case 0: check_annexb(in); break;
        case 1: check_adts(in); break;
        case 6: check_moov(in); break;
        default: check_lengths(in, static_cast<std::uint8_t>(data[0] % 7 - 1)); break;
    }
    return 0;
}
