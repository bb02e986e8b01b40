// The TS demultiplexer of the MP4 conversion, over the bytes of recorded segments. The first byte
// cuts the stream into two files at a packet boundary. Then:
// - every video sample is a whole run of length-prefixed NAL units holding a picture, a key frame
//   holds an IDR slice; every audio frame is a non-empty part of one ADTS frame;
// - the stream's SPS and PPS, once found, never change;
// - the same input gives the same samples again (no state leaks between runs);
// - the ADTS splitter, on the raw bytes, gives frames in order inside the buffer and always ends.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "file_format/ts/es_demux.h"
#include "fuzz.h"

using namespace zeri;
namespace ts = file_format::ts;

namespace {

std::uint32_t be32(std::string_view b, std::size_t at) {
    return std::uint32_t{static_cast<std::uint8_t>(b[at])} << 24 | std::uint32_t{static_cast<std::uint8_t>(b[at + 1])} << 16 |
           std::uint32_t{static_cast<std::uint8_t>(b[at + 2])} << 8 | static_cast<std::uint8_t>(b[at + 3]);
}

void check_sample(const file_format::MediaPacket& s) {
    bool picture = false, idr = false;
    std::size_t at = 0;
    while (at < s.bytes.size()) {
        FUZZ_CHECK(at + 4 <= s.bytes.size(), "a length prefix cut off");
        const std::uint32_t n = be32(s.bytes, at);
        FUZZ_CHECK(n > 0 && at + 4 + n <= s.bytes.size(), fmt::format("NAL unit of {} bytes at {}", n, at));
        const unsigned type = static_cast<std::uint8_t>(s.bytes[at + 4]) & 0x1F;
        FUZZ_CHECK(type != 9, "a delimiter in a sample");
        picture |= type >= 1 && type <= 5;
        idr |= type == 5;
        at += 4 + n;
    }
    FUZZ_CHECK(picture, "a sample without a picture");
    FUZZ_CHECK(s.key == idr, "key flag and IDR slice disagree");
}

struct Run {
    std::vector<std::string> video, audio;
    std::string sps, pps;
};

Run demux(std::string_view in, std::size_t cut) {
    Run r;
    ts::EsDemuxer d;
    d.on_packet = [&](const file_format::MediaPacket& p) {
        if (p.stream == file_format::StreamKind::Video) {
            check_sample(p);
            r.video.push_back(std::string(p.bytes) + fmt::format("@{}/{}", p.pts, p.dts));
            return;
        }
        FUZZ_CHECK(!p.bytes.empty() && p.bytes.size() < 8192, fmt::format("audio frame of {} bytes", p.bytes.size()));
        r.audio.push_back(std::string(p.bytes) + fmt::format("@{}", p.pts));
    };
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(in.data());
    for (std::size_t at = 0; at + ts::kTsPacket <= in.size(); at += ts::kTsPacket) {
        if (at == cut) d.end_of_file();
        if (!d.push(std::span<const std::uint8_t, ts::kTsPacket>(bytes + at, ts::kTsPacket))) break;
        if (!r.sps.empty()) FUZZ_CHECK(d.sps() == r.sps, "the SPS changed");
        if (!r.pps.empty()) FUZZ_CHECK(d.pps() == r.pps, "the PPS changed");
        r.sps = d.sps();
        r.pps = d.pps();
    }
    d.end_of_file();
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::log_to_nowhere();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t packets = in.size() / ts::kTsPacket;
    const std::size_t cut = packets == 0 ? 0 : (data[0] % (packets + 1)) * ts::kTsPacket;

    const Run first = demux(in, cut);
    const Run again = demux(in, cut);
    FUZZ_CHECK(first.video == again.video && first.audio == again.audio, "a second run differs");

    const auto split = ts::remove_adts(in);
    const char* last = in.data();
    for (auto f : split.frames) {
        FUZZ_CHECK(f.data() >= last + 7 && f.data() + f.size() <= in.data() + in.size(), "frame outside the buffer");
        last = f.data() + f.size();
    }
    return 0;
}
