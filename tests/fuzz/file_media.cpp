// What the file publishers make of a file's media, from bytes as they come. The first byte
// chooses the path:
// - 0: the TS publisher's video: the rest, as one video PES in 188-byte packets, through the TS
//   reader, each access unit cut down to its slices, then the packet writer. Every frame is whole
//   4-byte-length units, each a slice that stands in the input in order, key exactly when one is
//   an IDR slice; its message, read back by the chunk reader, is that frame in an AVC NALU body at
//   the time it was written for;
// - 1: its audio, the same way as one audio PES: each frame lies inside the input, after the one
//   before and its header; its message reads back as that frame in an AAC raw body;
// - 2 to 4: sample NAL units behind 1 to 3-byte lengths widened to 4 bytes: the result walks as
//   4-byte units of the same bodies, and narrows back to the input; 5: 4-byte lengths stay as
//   they are;
// - 6: a `moov` payload: the sample lists of its tracks and their sending order keep every sample,
//   each track in its own order, and no audio sample goes before a video sample it follows.
#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "file_format/mp4/rich_table.h"
#include "file_format/ts/es_demux.h"
#include "fuzz.h"
#include "rtmp/chunk_reader.h"
#include "rtmp/mp4_file_client.h"
#include "rtmp/packet_writer.h"
#include "rtmp/ts_file_client.h"
#include "support/rtmp_chunks.h"
#include "support/ts_fixtures.h"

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

// The packets the TS reader gives for `in` sent as one PES of `pid` behind a PAT and a PMT.
std::vector<file_format::MediaPacket> read_as_pes(ByteView in, std::uint16_t pid, std::uint8_t stream_id,
                                                  std::vector<std::string>& bytes) {
    namespace fx = test::ts;
    namespace ts = file_format::ts;
    std::string stream = fx::pat_packet() + fx::pmt_packet({{0x1B, fx::kVideoPid}, {0x0F, fx::kAudioPid}});
    const std::string pes = fx::pes_header(stream_id, 3600) + std::string(in.begin(), in.end());
    std::uint8_t continuity = 0;
    for (std::size_t at = 0; at < pes.size(); at += 184) {
        const std::size_t n = std::min<std::size_t>(184, pes.size() - at);
        const auto stuffing = n < 184 ? std::optional<std::uint8_t>(static_cast<std::uint8_t>(183 - n)) : std::nullopt;
        stream += fx::packet(pid, at == 0, std::string_view(pes).substr(at, n), stuffing, continuity++);
    }
    ts::EsDemuxer reader;
    std::vector<file_format::MediaPacket> out;
    reader.on_packet = [&](const file_format::MediaPacket& p) {
        bytes.emplace_back(p.bytes);  // the reader's views last only through the call
        out.push_back(p);
    };
    for (std::size_t at = 0; at < stream.size(); at += ts::kTsPacket)
        reader.push(std::span<const std::uint8_t, ts::kTsPacket>(reinterpret_cast<const std::uint8_t*>(stream.data() + at),
                                                                 ts::kTsPacket));
    reader.end_of_file();
    for (std::size_t i = 0; i < out.size(); ++i) out[i].bytes = bytes[i];
    return out;
}

// The writer's messages read back by the chunk reader, after the publisher's chunk size.
std::vector<rtmp::Message> read_back(const std::vector<Buffer>& messages) {
    rtmp::ChunkReader reader;
    std::vector<rtmp::Message> out;
    auto bytes = test::ChunkWriter().write(test::set_chunk_size_message(rtmp::kPublishChunkSize));
    for (const auto& m : messages) bytes.insert(bytes.end(), m.begin(), m.end());
    FUZZ_CHECK(reader.feed(bytes, out).has_value(), "the writer's messages do not read back");
    FUZZ_CHECK(reader.at_boundary(), "a message of the writer is cut short");
    out.erase(out.begin());  // the Set Chunk Size
    return out;
}

void check_message(const rtmp::Message& m, bool video, std::uint32_t at, std::string_view tag_text, ByteView data,
                   ByteView in) {
    const ByteView tag = rtmp::as_view(tag_text);
    FUZZ_CHECK(m.chunk_stream_id == (video ? rtmp::kVideoChunkStream : rtmp::kAudioChunkStream), text(in));
    FUZZ_CHECK(m.type == static_cast<std::uint8_t>(video ? rtmp::MessageType::Video : rtmp::MessageType::Audio), text(in));
    FUZZ_CHECK(m.stream_id == rtmp::kPublishStreamId && m.timestamp == at, text(in));
    FUZZ_CHECK(m.body.size() == tag.size() + data.size() && std::equal(tag.begin(), tag.end(), m.body.begin()) &&
                   std::equal(data.begin(), data.end(), m.body.begin() + static_cast<std::ptrdiff_t>(tag.size())),
               text(in));
}

void check_video(ByteView in) {
    std::vector<std::string> held;
    rtmp::PacketWriter writer;
    std::vector<rtmp::VideoFrame> frames;
    std::vector<Buffer> messages;
    for (const auto& p : read_as_pes(in, test::ts::kVideoPid, 0xE0, held)) {
        FUZZ_CHECK(p.stream == file_format::StreamKind::Video && p.pts == 3600, text(in));
        // As the TS publisher does: the slices only, then the writer.
        std::vector<ByteView> units;
        file_format::for_each_nal_unit(rtmp::as_view(p.bytes), 4, [&](ByteView u) { units.push_back(u); });
        auto frame = rtmp::combin_nalu_list_to_frame(units);
        if (!frame) continue;
        const std::string_view data(reinterpret_cast<const char*>(frame->data.data()), frame->data.size());
        messages.push_back(writer.write({p.stream, p.pts, p.dts, frame->is_key, data}, 40 * frames.size()));
        frames.push_back(std::move(*frame));
    }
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
    const auto back = read_back(messages);
    FUZZ_CHECK(back.size() == frames.size(), text(in));
    for (std::size_t i = 0; i < frames.size(); ++i)
        check_message(back[i], true, static_cast<std::uint32_t>(40 * i),
                      frames[i].is_key ? std::string_view("\x17\x01\0\0\0", 5) : std::string_view("\x27\x01\0\0\0", 5),
                      frames[i].data, in);
}

void check_audio(ByteView in) {
    std::vector<std::string> held;
    rtmp::PacketWriter writer;
    std::vector<Buffer> messages;
    const auto packets = read_as_pes(in, test::ts::kAudioPid, 0xC0, held);
    std::size_t from = 0;  // where the previous frame ended in the input
    for (const auto& p : packets) {
        FUZZ_CHECK(p.stream == file_format::StreamKind::Audio && p.pts == 3600 && !p.bytes.empty(), text(in));
        const auto frame = rtmp::as_view(p.bytes);
        const auto at = std::search(in.begin() + static_cast<std::ptrdiff_t>(std::min(from + 7, in.size())), in.end(),
                                    frame.begin(), frame.end());
        FUZZ_CHECK(at != in.end(), text(in));
        from = static_cast<std::size_t>(at - in.begin()) + frame.size();
        messages.push_back(writer.write(p, 23 * messages.size()));
    }
    const auto back = read_back(messages);
    FUZZ_CHECK(back.size() == packets.size(), text(in));
    for (std::size_t i = 0; i < packets.size(); ++i)
        check_message(back[i], false, static_cast<std::uint32_t>(23 * i), "\xAF\x01", rtmp::as_view(packets[i].bytes), in);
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
    auto meta = file_format::mp4::parse_moov(in, in.size());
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

    // Made straight from the record, the order is the lists' with the offsets filled in a copy.
    auto filled = *meta;
    file_format::mp4::update_all_sample_offset2(filled.stsz, filled.stco);
    if (filled.audio) file_format::mp4::update_all_sample_offset2(filled.audio->stsz, filled.audio->stco);
    const auto lists = rtmp::sort_sample_list(rtmp::get_video_sample_list(filled),
                                              filled.audio ? rtmp::get_audio_sample_list(*filled.audio)
                                                           : std::vector<rtmp::MediaSample>{});
    FUZZ_CHECK(rtmp::make_sending_order(*meta) == lists, text(in));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // A copy of its own size, so that a read past the end is a read past the allocation.
    const Buffer in(data + 1, data + size);
    switch (data[0] % 7) {
        case 0: check_video(in); break;
        case 1: check_audio(in); break;
        case 6: check_moov(in); break;
        default: check_lengths(in, static_cast<std::uint8_t>(data[0] % 7 - 1)); break;
    }
    return 0;
}
