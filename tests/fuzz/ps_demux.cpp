// The receive path of a device stream: RTP datagrams put back in sequence order, program-stream
// packs, the stream map, PES packets, NAL units and ADTS frames into the media tables. The input is
// a list of datagrams, each behind its length as two bytes (the receiver's dump file form).
// - Every part a parser hands out lies within what it was given (spans are checked against their
//   source), NAL units are never empty, ADTS frames never overlap and end within the buffer.
// - The reorder hands on no more packets than it was given and holds no more than its window;
//   once its wait is over it holds nothing.
// - The handler keeps its queues within their bounds, whatever the packs say.
#include <fmt/format.h>

#include <vector>

#include "fuzz.h"
#include "media/program_stream.h"
#include "media/rtp_reorder.h"
#include "media/session.h"

using namespace zeri;
namespace zm = zeri::media;

namespace {

bool within(zm::Bytes part, zm::Bytes whole) {
    return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

const std::string kKey = "34020000001320000001_34020000001310000001";
constexpr zm::QueueLimits kLimits{.max_units = 64, .max_bytes = 64 * 1024};

void check_pack(zm::Bytes pack) {
    const auto headers = zm::parse_ps(pack);
    FUZZ_CHECK(headers.pes_offset <= pack.size());
    if (headers.psm) {
        FUZZ_CHECK(within(*headers.psm, pack));
        const auto map = zm::read_psm(*headers.psm);
        std::size_t used = 0;
        for (const auto& e : map.entries) used += 4 + e.info_length;
        FUZZ_CHECK(used <= headers.psm->size(), fmt::format("{} of {}", used, headers.psm->size()));
    }
    if (!headers.ok) return;
    const zm::Bytes rest = pack.subspan(headers.pes_offset);
    std::vector<std::uint8_t> video;
    for (const auto& pes : zm::find_pes_list(rest)) {
        FUZZ_CHECK(within(pes.data, rest));
        FUZZ_CHECK(pes.pts < (1ull << 33) && pes.dts < (1ull << 33));
        if (pes.stream_id == 0xE0) video.insert(video.end(), pes.data.begin(), pes.data.end());
        std::vector<zm::AdtsFrame> frames;
        const std::size_t used = zm::split_adts(pes.data, frames);
        FUZZ_CHECK(used <= pes.data.size());
        std::size_t end = 0;
        for (const auto& f : frames) {
            FUZZ_CHECK(f.offset >= end);
            FUZZ_CHECK(within(f.raw, pes.data.first(used)));
            end = static_cast<std::size_t>(f.raw.data() + f.raw.size() - pes.data.data());
        }
    }
    for (auto unit : zm::get_video_nalu_list(video)) {
        FUZZ_CHECK(!unit.empty());
        FUZZ_CHECK(within(unit, video));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool once = [] {
        fuzz::log_to_nowhere();
        return true;
    }();
    (void)once;
    auto session = std::make_shared<zm::MediaSession>(kKey, kLimits);
    session->set_video_info({});
    auto* video = &session->video();
    auto* audio = &session->audio();

    zm::PackHandler handler(session, true, true);
    const zm::Bytes in(data, size);
    std::vector<std::uint8_t> pack;
    std::size_t pushed = 0, handed_on = 0;
    zm::RtpReorder reorder([&](std::uint16_t, zm::Bytes p) {
        ++handed_on;
        if (p.size() >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == 0xBA) {
            if (!pack.empty()) {
                check_pack(pack);
                handler.handle(pack);
            }
            pack.assign(p.begin(), p.end());
        } else {
            pack.insert(pack.end(), p.begin(), p.end());
        }
    });
    // A datagram every 10 ms: some waits run out between them.
    auto now = zm::RtpReorder::Clock::time_point{};
    std::size_t at = 0;
    while (at + 2 <= in.size()) {
        const std::size_t n = std::min<std::size_t>((in[at] << 8) | in[at + 1], in.size() - at - 2);
        const zm::Bytes datagram = in.subspan(at + 2, n);
        at += 2 + n;
        auto rtp = zm::parse_to_rtp_packet(datagram);
        if (!rtp) continue;
        FUZZ_CHECK(within(rtp->payload, datagram));
        now += std::chrono::milliseconds(10);
        reorder.push(rtp->sequence_number, rtp->timestamp, rtp->payload, now);
        ++pushed;
        FUZZ_CHECK(reorder.waiting() <= zm::RtpReorder::kWindow);
        FUZZ_CHECK(handed_on <= pushed, fmt::format("{} handed on of {}", handed_on, pushed));
    }
    reorder.expire(now + zm::RtpReorder::kWait);
    FUZZ_CHECK(reorder.waiting() == 0);
    if (!pack.empty()) {
        check_pack(pack);
        handler.handle(pack);
    }
    FUZZ_CHECK(video->size() <= kLimits.max_units);
    FUZZ_CHECK(audio->size() <= kLimits.max_units);
    for (const auto& u : video->take_all(false)) FUZZ_CHECK(!u.data.empty());
    return 0;
}
