#include "vlive/ts_publisher.h"

#include <algorithm>
#include <cmath>

#include "file_format/file.h"
#include "file_format/ts/es_demux.h"
#include "file_format/ts/meta.h"
#include "file_format/ts/packet.h"
#include "file_format/ts/pes.h"
#include "logger/log.h"
#include "rtmp/packet_writer.h"
#include "rtmp/ts_file_client.h"
#include "vlive/file_publisher.h"

namespace zeri::vlive {
ZLOG_TARGET("zeri::rtmp::ts_file_client");

namespace {

namespace ts = file_format::ts;

constexpr int kVideo = 0;
constexpr int kAudio = 1;
// How far into a file its first timestamps are looked for.
constexpr std::uint32_t kBaseScanPackets = 20000;
constexpr std::uint32_t kDefaultSampleRate = 44100;
constexpr std::int64_t kLongestCompositionMs = 0x7FFFFF;
// How much of one stream waits for the other: well above how far muxers place audio behind video.
constexpr std::uint64_t kInterleaveWindowMs = 2000;

std::uint64_t ticks90k_to_ms(std::uint64_t ticks) { return (ticks + 45) / 90; }

// b to a on the 33-bit 90 kHz counter, the short way round.
std::int64_t wrapped_diff(std::uint64_t a, std::uint64_t b) {
    constexpr std::uint64_t kMask = (std::uint64_t{1} << 33) - 1;
    const std::uint64_t d = (a - b) & kMask;
    return d >= (std::uint64_t{1} << 32) ? static_cast<std::int64_t>(d) - (std::int64_t{1} << 33)
                                         : static_cast<std::int64_t>(d);
}

class TsSender {
public:
    TsSender(Push& push, const Publication& pub, const media::MetaData& meta)
        : push_(push),
          pub_(pub),
          carried_{meta.video.has_value(), meta.audio.has_value()},
          order_(meta.video.has_value(), meta.audio.has_value(), kInterleaveWindowMs) {
        pid_[kVideo] = meta.video ? meta.video->pid : ts::kUnknownPid;
        pid_[kAudio] = meta.audio ? meta.audio->pid : ts::kUnknownPid;
        if (meta.audio && meta.audio->clock_rate) sample_rate_ = meta.audio->clock_rate;
    }

    // The push's clock starts with the first frame that goes out (Push::pace), not before the
    // first file has been scanned and read up to it.
    core::Task<Stop> run() {
        for (;;) {
            sent_in_pass_ = false;
            for (const auto& name : pub_.files) {
                auto stop = co_await send_file(pub_.file_dir + "/" + name);
                if (stop) co_return *stop;
            }
            if (!pub_.is_loop) {
                ZLOG_INFO("send_rtmp_chunk over");
                co_return Stop::MediaDone;
            }
            // A pass that found nothing to send would find nothing the next time either.
            if (!sent_in_pass_) {
                ZLOG_WARN("no media found in the files of the plan, the loop stops : {}", pub_.plan_id);
                co_return Stop::MediaDone;
            }
        }
    }

private:
    int stream_of(std::uint16_t pid) const {
        if (pid == pid_[kVideo]) return kVideo;
        if (pid == pid_[kAudio]) return kAudio;
        return -1;
    }

    // The earliest decode time among the first PES of each stream the push carries.
    std::optional<std::uint64_t> first_time(ts::PacketSource& source) const {
        std::optional<std::uint64_t> first[2];
        const bool wanted[2] = {pid_[kVideo] != ts::kUnknownPid, pid_[kAudio] != ts::kUnknownPid};
        for (std::uint32_t i = 0; i < kBaseScanPackets; ++i) {
            auto packet = ts::read_packet(source, i);
            if (!packet) {
                if (packet.error().kind == ts::PacketFault::BadSync) continue;
                break;
            }
            const int s = stream_of(ts::pid_of(*packet));
            if (s < 0 || first[s] || !ts::unit_start(*packet)) continue;
            if (auto pes = ts::parse_from(*packet)) first[s] = s == kVideo ? pes->dts : pes->pts;
            if ((first[kVideo] || !wanted[kVideo]) && (first[kAudio] || !wanted[kAudio])) break;
        }
        if (first[kVideo] && first[kAudio]) return std::min(*first[kVideo], *first[kAudio]);
        return first[kVideo] ? first[kVideo] : first[kAudio];
    }

    core::Task<std::optional<Stop>> send_file(const std::string& path) {
        auto file = file_format::MediaFile::open(path);
        if (!file) {
            ZLOG_WARN("file is not exist : {}", path);
            co_return std::nullopt;  // skipped: the list goes on
        }
        ts::FileSource source(*file);
        const auto base = first_time(source);
        if (!base) {
            ZLOG_WARN("no media of the plan's streams in the file : {}", path);
            co_return std::nullopt;
        }
        timeline_.begin_file(*base);
        path_ = path;
        const std::uint64_t offset90k = timeline_.to_ms(*base) * 90;
        ZLOG_INFO("begin send file : {}", path);
        ZLOG_INFO("start_video_pts = {} and start_audio_pts = {}", offset90k, offset90k);

        // The TS reader makes the packets: each access unit with its PES's times, each AAC frame
        // with its PES's. One TS packet ends at most one PES, so what one push gives is one PES.
        ts::EsDemuxer reader(kLogTarget);
        std::vector<Read> got;
        reader.on_packet = [&](const file_format::MediaPacket& p) {
            if (p.stream == file_format::StreamKind::Audio) {
                got.push_back(Read{p.stream, p.pts, p.dts, p.key, rtmp::Buffer(p.bytes.begin(), p.bytes.end())});
                return;
            }
            // A video message carries the picture's slices only: parameter sets go in the
            // sequence header, SEI and the rest stay behind.
            std::vector<rtmp::ByteView> units;
            file_format::for_each_nal_unit(rtmp::as_view(p.bytes), 4, [&](rtmp::ByteView u) { units.push_back(u); });
            if (auto frame = rtmp::combin_nalu_list_to_frame(units))
                got.push_back(Read{p.stream, p.pts, p.dts, frame->is_key, std::move(frame->data)});
        };
        for (std::uint32_t i = 0;; ++i) {
            auto packet = ts::read_packet(source, i);
            if (!packet) {
                const auto& fault = packet.error();
                if (fault.kind == ts::PacketFault::BadSync) {
                    ZLOG_WARN("meet invalid ts packet header, first byte is not 0x47");
                    continue;
                }
                if (fault.kind == ts::PacketFault::ReadError) ZLOG_ERROR("meet error when try to read ts file");
                break;
            }
            reader.push(*packet);
            if (got.empty()) continue;
            auto pes = std::exchange(got, {});
            if (auto sent = co_await send(pes, reader.aac().sample_rate)) co_return sent;
            if (auto stop = push_.check()) co_return stop;
        }
        // The file ends at a PES boundary: what is gathered is whole (a video PES first, then an
        // audio one), and the next file's times all come after it.
        reader.end_of_file();
        std::vector<Read> video, audio;
        for (auto& r : got) (r.stream == file_format::StreamKind::Video ? video : audio).push_back(std::move(r));
        got.clear();
        for (auto* batch : {&video, &audio})
            if (auto sent = co_await send(*batch, reader.aac().sample_rate)) co_return sent;
        if (auto stop = co_await send_ready(true)) co_return stop;
        ZLOG_INFO("end send ts file : {}", path);
        if (unix_seconds() >= pub_.end) {
            ZLOG_INFO("reach to the end time,push ts file over");
            co_return Stop::EndReached;
        }
        co_return std::nullopt;
    }

    // One PES's packets of one stream, as the reader gave them.
    struct Read {
        file_format::StreamKind stream;
        std::uint64_t pts, dts;
        bool key;
        rtmp::Buffer bytes;
    };

    core::Task<std::optional<Stop>> send(std::vector<Read>& pes, std::uint32_t sample_rate) {
        if (pes.empty()) co_return std::nullopt;
        const int s = pes.front().stream == file_format::StreamKind::Video ? kVideo : kAudio;
        // A stream the first file did not announce is not carried.
        if (!carried_[s]) co_return std::nullopt;
        if (s == kVideo) co_return co_await send_video(pes);
        if (sample_rate) sample_rate_ = sample_rate;
        co_return co_await send_audio(pes);
    }

    core::Task<std::optional<Stop>> send_video(std::vector<Read>& pes) {
        const std::uint64_t pts = pes.front().pts, dts = pes.front().dts;
        const std::uint64_t ms = place(kVideo, dts);
        const std::int64_t composition =
            pts > dts ? std::min<std::int64_t>(static_cast<std::int64_t>(ticks90k_to_ms(pts - dts)), kLongestCompositionMs) : 0;
        const auto previous = timeline_.last(kVideo);
        // The PES's own length is known only from the next; the last one's keeps the seam ahead.
        if (previous && ms > *previous) video_duration_ = ms - *previous;
        for (auto& unit : pes) {
            rtmp::VideoFrame frame;
            frame.data = std::move(unit.bytes);
            frame.is_key = unit.key;
            frame.composition_time = static_cast<std::int32_t>(composition);
            order_.push(timeline_.stamp(kVideo, ms, video_duration_), std::move(frame));
        }
        co_return co_await send_ready(false);
    }

    core::Task<std::optional<Stop>> send_audio(std::vector<Read>& pes) {
        const std::uint64_t ms = place(kAudio, pes.front().pts);
        const std::uint64_t duration = aac_frame_ms(0, 1, sample_rate_);
        for (std::size_t k = 0; k < pes.size(); ++k) {
            const std::uint64_t at = timeline_.stamp(kAudio, aac_frame_ms(ms, k, sample_rate_), duration);
            order_.push(at, TsFrame(std::in_place_index<kAudio>, std::move(pes[k].bytes)));
        }
        co_return co_await send_ready(false);
    }

    // A PES time on the timeline. A corrupted or broken timestamp would otherwise hold the stream
    // (and the channel) until the clock reached it, hours away, or let it run ahead.
    std::uint64_t place(int s, std::uint64_t time90k) {
        const auto placed = timeline_.place(s, time90k);
        if (placed.jump_ms != 0)
            ZLOG_WARN("the {} timestamp jumps by {} ms in the file : {}, the stream goes on from where it was due",
                      s == kVideo ? "video" : "audio", placed.jump_ms, path_);
        return placed.ms;
    }

    // Sends, each at its time, the frames whose turn has come; with `drain` all of them.
    core::Task<std::optional<Stop>> send_ready(bool drain) {
        while (auto item = order_.pop(drain)) {
            const std::uint64_t at = item->at;
            auto paced = co_await push_.pace(at);
            if (paced) co_return paced;
            rtmp::Buffer message;
            if (const auto* video = std::get_if<kVideo>(&item->frame)) {
                const file_format::MediaPacket packet{file_format::StreamKind::Video, 0, 0, video->is_key, rtmp::as_text(video->data)};
                message = writer_.write(packet, at, video->composition_time);
            } else {
                const file_format::MediaPacket packet{file_format::StreamKind::Audio, 0, 0, true,
                                                      rtmp::as_text(std::get<kAudio>(item->frame))};
                message = writer_.write(packet, at);
            }
            if (!co_await push_.send(std::move(message))) co_return Stop::WriteFailed;
            sent_in_pass_ = true;
        }
        co_return std::nullopt;
    }

    Push& push_;
    const Publication& pub_;
    std::uint16_t pid_[2];
    bool carried_[2];
    std::uint32_t sample_rate_ = kDefaultSampleRate;
    TsTimeline timeline_;
    TsInterleave order_;
    rtmp::PacketWriter writer_;
    std::uint64_t video_duration_ = 0;
    bool sent_in_pass_ = false;
    std::string path_;  // the file being sent
};

}  // namespace

void TsTimeline::begin_file(std::uint64_t base) {
    offset_ = next_offset();
    base_ = base;
    course_[0] = course_[1] = Course{};
}

TsTimeline::Placed TsTimeline::place(int s, std::uint64_t time90k) {
    auto& c = course_[s];
    const std::int64_t expected = c.read ? c.at + c.step : 0;
    const std::int64_t at = c.read ? c.at + wrapped_diff(time90k, *c.read) : wrapped_diff(time90k, base_);
    Placed placed;
    if (at > expected + kJumpMs * 90 || at < expected - kJumpMs * 90) {
        placed.jump_ms = (at - expected) / 90;
        c.at = expected;
    } else {
        if (c.read && at > c.at) c.step = at - c.at;
        c.at = at;
    }
    c.read = time90k;
    placed.ms = offset_ + (c.at > 0 ? ticks90k_to_ms(static_cast<std::uint64_t>(c.at)) : 0);
    return placed;
}

std::uint64_t TsTimeline::to_ms(std::uint64_t time90k) const {
    return offset_ + (time90k > base_ ? ticks90k_to_ms(time90k - base_) : 0);
}

std::uint64_t TsTimeline::stamp(int s, std::uint64_t ms, std::uint64_t duration_ms) {
    const std::uint64_t at = std::max(ms, last_[s].value_or(0));
    last_[s] = at;
    end_[s] = std::max(end_[s], at + duration_ms);
    return at;
}

std::uint64_t TsTimeline::next_offset() const {
    std::uint64_t next = std::max(end_[0], end_[1]);
    for (const auto& last : last_)
        if (last) next = std::max(next, *last + 1);
    return next;
}

void TsInterleave::push(std::uint64_t at, TsFrame frame) {
    queue_[frame.index()].push_back(Item{at, std::move(frame)});
}

std::optional<TsInterleave::Item> TsInterleave::pop(bool drain) {
    if (empty()) return std::nullopt;
    // The earlier head goes first; on a tie, video.
    const bool audio_first =
        queue_[kVideo].empty() || (!queue_[kAudio].empty() && queue_[kAudio].front().at < queue_[kVideo].front().at);
    const int s = audio_first ? kAudio : kVideo;
    auto& mine = queue_[s];
    const int other = 1 - s;
    // While the other stream may still bring an earlier frame, wait for it, up to the window.
    if (!drain && carried_[other] && queue_[other].empty() && mine.back().at - mine.front().at <= window_ms_)
        return std::nullopt;
    // Moved straight into the result: g++ 12 takes a variant moved through a local as uninitialised.
    std::optional<Item> item(std::move(mine.front()));
    mine.pop_front();
    return item;
}

std::uint64_t aac_frame_ms(std::uint64_t pes_ms, std::size_t k, std::uint32_t sample_rate) {
    if (sample_rate == 0) sample_rate = kDefaultSampleRate;
    return pes_ms + static_cast<std::uint64_t>(std::llround(static_cast<double>(k) * 1024000.0 / sample_rate));
}

core::Task<void> publish_ts(Publication pub) {
    const std::string path = pub.file_dir + "/" + pub.files.at(0);
    auto file = file_format::MediaFile::open(path);
    if (!file) {
        ZLOG_WARN("file is not exist : {}", path);
        co_return;
    }
    auto meta = ts::parse_meta_data(std::move(*file));
    if (!meta) {
        ZLOG_ERROR("can not get the meta data from the file : {}", path);
        co_return;
    }
    ZLOG_INFO("success get meta data of ts file");

    auto push = co_await Push::open(rtmp::kTsFileClient, "reach to the end time,push ts file over", pub,
                                    rtmp::get_meta_list(*meta));
    if (!push) co_return;
    if (meta->video) {
        const bool sent = co_await push->send(rtmp::make_rtmp_for_avc_seq_header(meta->video->sps, meta->video->pps));
        if (!sent) co_return;
        ZLOG_INFO("success send first rtmp chunk for video");
    }
    if (meta->audio) {
        const bool sent = co_await push->send(rtmp::make_rtmp_for_aac_header(*meta->audio));
        if (!sent) co_return;
        ZLOG_INFO("success send first rtmp chunk for audio");
    }
    TsSender sender(*push, pub, *meta);
    const Stop stop = co_await sender.run();
    co_await push->close();
    if (stop == Stop::MediaDone) co_await push->hold_channel();
}

}  // namespace zeri::vlive
