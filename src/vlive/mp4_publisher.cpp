#include "vlive/mp4_publisher.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "file_format/file.h"
#include "file_format/mp4/codec.h"
#include "file_format/mp4/packets.h"
#include "logger/log.h"
#include "net/blocking.h"
#include "rtmp/packet_writer.h"
#include "rtmp/ts_file_client.h"
#include "vlive/file_publisher.h"

namespace zeri::vlive {
ZLOG_TARGET("zeri::rtmp::mp4_file_client");

namespace {

using rtmp::SampleKind;

// Presentation less decode time in ms, each rounded as the sample times are, kept to what the
// message's 24 bits carry.
std::int32_t composition_ms(const file_format::MediaPacket& packet, std::uint32_t timescale) {
    const std::int64_t shown = rtmp::ticks_to_ms(packet.pts, timescale);
    const std::int64_t decoded = rtmp::ticks_to_ms(packet.dts, timescale);
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(shown - decoded, 0, 0x7FFFFF));
}

// One publication of the file: the samples over and over, each pass later by the pass length.
// The MP4 reader makes each sample a packet; the writer makes it a message.
core::Task<Stop> send_samples(Push& push, const file_format::MediaFile& file, const file_format::mp4::Mp4Meta& meta,
                              const Mp4Plan& plan, bool is_loop) {
    namespace mp4 = file_format::mp4;
    std::uint64_t pass_offset = 0;
    mp4::Sample sample_data;
    rtmp::Buffer four_byte;  // a sample's NAL units behind 4-byte lengths, when the file's are shorter
    rtmp::PacketWriter writer;  // one timeline over every pass
    push.start_clock();
    for (;;) {
        // The plan keeps each track's samples in their order: the n-th of a kind is its sample n.
        std::uint32_t next_index[2] = {0, 0};
        for (const auto& sample : plan.samples) {
            if (auto stop = push.check()) co_return *stop;
            const std::uint64_t at = pass_offset + sample.timestamp;
            auto paced = co_await push.pace(at);
            if (paced) co_return *paced;

            const bool video = sample.kind == SampleKind::Video;
            sample_data.index = next_index[video ? 0 : 1]++;
            sample_data.data.resize(sample.size);
            if (auto read = file.read_exact_at(sample.offset, sample_data.data); !read) {
                ZLOG_ERROR("can not read the sample at {} of {} bytes : {}", sample.offset, sample.size, read.error());
                co_return Stop::FileFailed;
            }
            auto packet = video ? mp4::video_packet(meta, sample_data) : mp4::audio_packet(*meta.audio, sample_data);
            if (!packet) continue;  // the plan holds only samples of the tables
            if (video) {
                const std::uint8_t length_size = meta.avc1.nal_length_size;
                if (length_size != 4 && length_size != 0) {
                    auto units = rtmp::to_four_byte_lengths(rtmp::as_view(packet->bytes), length_size);
                    if (!units) continue;  // its NAL lengths run past the sample: not a picture
                    four_byte = std::move(*units);
                    packet->bytes = std::string_view(reinterpret_cast<const char*>(four_byte.data()), four_byte.size());
                }
            }
            rtmp::Buffer message = writer.write(*packet, at, video ? composition_ms(*packet, meta.timescale) : 0);
            const bool sent = co_await push.send(std::move(message));
            if (!sent) co_return Stop::WriteFailed;
        }
        if (!is_loop) co_return Stop::MediaDone;
        pass_offset += plan.pass_ms;
    }
}

// The files whose refusal was logged, as they were then. The scheduler tries a refused file again
// at every pass: it is read, and its refusal logged, again only once the file has changed.
class Refusals {
public:
    // Whether the refusal of the file at `path`, as `file` describes it (nothing: unknown), is
    // news to the log; it is not from now on.
    bool first(const std::string& path, const std::optional<file_format::FileIdentity>& file) {
        if (!file) return true;
        std::lock_guard lock(mu_);
        auto it = logged_.find(path);
        if (it != logged_.end() && it->second == *file) return false;
        if (it == logged_.end() && logged_.size() >= kMost) logged_.clear();  // plans name few files
        logged_[path] = *file;
        return true;
    }
    // Whether the file at `path`, as `file` describes it now, was refused as it is.
    bool holds(const std::string& path, const std::optional<file_format::FileIdentity>& file) {
        if (!file) return false;
        std::lock_guard lock(mu_);
        auto it = logged_.find(path);
        return it != logged_.end() && it->second == *file;
    }
    void forget(const std::string& path) {
        std::lock_guard lock(mu_);
        logged_.erase(path);
    }

private:
    static constexpr std::size_t kMost = 4096;
    std::mutex mu_;
    std::map<std::string, file_format::FileIdentity> logged_;
};

Refusals& refusals() {
    static Refusals r;
    return r;
}

}  // namespace

PlanCounts plan_counts(const file_format::mp4::TableCensus& census) {
    PlanCounts counts{census.video.samples, census.video.chunks, census.video.runs, census.moov_bytes};
    if (census.audio && census.audio_configured) {
        counts.samples += census.audio->samples;
        counts.chunks += census.audio->chunks;
        counts.runs += census.audio->runs;
    }
    return counts;
}

PlanCounts plan_counts(const file_format::mp4::Mp4Meta& meta) {
    const auto track = [](PlanCounts& counts, const file_format::mp4::SampleTables& t) {
        counts.samples += t.stsz.size();
        counts.chunks += t.stco.size();
        counts.runs += t.stsc.size() + t.stts.size();
    };
    PlanCounts counts;
    track(counts, meta);
    if (meta.audio) track(counts, *meta.audio);
    return counts;
}

std::uint64_t plan_charge(const PlanCounts& counts) {
    // Samples and chunks are counted from tables of at most 2^32 entries each, runs and bytes from
    // a moov of at most kMaxMoovSize bytes: the sum fits.
    return counts.samples * kPlanEntryCost + counts.chunks * kPlanChunkCost + counts.runs * kPlanRunCost +
           counts.moov_bytes;
}

std::expected<void, std::string> check_plan_cost(const PlanCounts& counts, std::uint64_t file_size) {
    const std::uint64_t cost = plan_charge(counts);
    if (cost > kPlanCostPerByte * file_size + kPlanCostAllowance)
        return std::unexpected(fmt::format("the plan of {} samples would keep {} bytes, more than {} times the file's {} "
                                           "bytes and {} MiB",
                                           counts.samples, cost, kPlanCostPerByte, file_size, kPlanCostAllowance >> 20));
    if (cost > kMaxPlanCost)
        return std::unexpected(fmt::format("the plan of {} samples of the file would come to {} bytes, more than {}",
                                           counts.samples, cost, kMaxPlanCost));
    return {};
}

std::expected<void, std::string> check_plan_census(const file_format::mp4::TableCensus& census) {
    return check_plan_cost(plan_counts(census), census.file_size);
}

std::expected<Mp4Plan, std::string> plan_mp4_samples(const file_format::mp4::Mp4Meta& meta, std::uint64_t file_size) {
    if (meta.stsz.empty()) return std::unexpected(std::string("the file has no video samples"));
    if (meta.avc1.sps.size() < 4 || meta.avc1.pps.empty())
        return std::unexpected(std::string("the file has no usable sequence and picture parameter sets"));
    if (auto within = check_plan_cost(plan_counts(meta), file_size); !within) return std::unexpected(within.error());
    std::uint32_t pass = rtmp::track_end_ms(meta);
    if (meta.audio) pass = std::max(pass, rtmp::track_end_ms(*meta.audio));
    Mp4Plan plan;
    plan.samples = rtmp::make_sending_order(meta);
    std::uint32_t latest = 0;
    for (std::size_t i = 0; i < plan.samples.size(); ++i) {
        const auto& s = plan.samples[i];
        if (s.offset > file_size || s.size > file_size - s.offset)
            return std::unexpected(fmt::format("sample {} at {} of {} bytes lies outside the file of {} bytes", i,
                                               s.offset, s.size, file_size));
        latest = std::max(latest, s.timestamp);
    }
    // The next pass begins after the last sample, also when the tables give it no duration.
    plan.pass_ms = std::max(pass, latest + 1);
    return plan;
}

std::shared_ptr<const Mp4Start> start_mp4(const std::string& path) {
    auto file = file_format::MediaFile::open(path);
    if (!file) {
        ZLOG_WARN("file is not exist : {}", path);
        return nullptr;
    }
    // The identity and the tables come through this one descriptor, whatever the path names
    // meanwhile; a change while it is read shows as another identity afterwards.
    const auto before = file->identity();
    if (!before) {
        ZLOG_ERROR("can not get the meta data from the file : {} : can not read the file : {}", path, before.error());
        return nullptr;
    }
    // Refused as it is: reading it again would only come to the same.
    if (refusals().holds(path, *before)) return nullptr;
    auto meta = file_format::mp4::parse_meta_data(*file, check_plan_census);
    // Only what the file said is remembered, and only for the file as it was read: a failed read,
    // or a file that changed while it was read, is read again at the next pass.
    const bool unreadable = !meta && meta.error().code == file_format::MediaError::Code::Unreadable;
    std::optional<file_format::FileIdentity> known;
    if (auto after = file->identity(); !unreadable && after && *after == *before) known = *before;
    if (!meta) {
        if (refusals().first(path, known))
            ZLOG_ERROR("can not get the meta data from the file : {} : {}", path, meta.error().text);
        return nullptr;
    }
    if (meta->audio && !file_format::mp4::is_aac(meta->audio->mp4a)) {
        // Only AAC goes out, as from TS files: the picture plays without the sound.
        ZLOG_WARN("the audio of the file is not AAC, left out : {} : {}", path, meta->audio->mp4a.codec);
        meta->audio.reset();
    }
    auto plan = plan_mp4_samples(*meta, before->size);
    if (!plan) {
        if (refusals().first(path, known)) ZLOG_ERROR("can not get the meta data from the file : {} : {}", path, plan.error());
        return nullptr;
    }
    refusals().forget(path);
    return std::make_shared<const Mp4Start>(std::move(*file), std::move(*meta), std::move(*plan));
}

core::Task<void> publish_mp4(Publication pub, Mp4Starter start) {
    const auto& name = pub.files.at(0);
    ZLOG_INFO("start push media file to rtmp server : {} --> rtmp://{}:{}/{}/{}", name, pub.target.host,
              pub.target.port, pub.app_name, pub.stream_name);
    const std::string path = pub.file_dir + "/" + name;
    // Named first: g++ 12 destroys a temporary handed to a coroutine inside co_await twice.
    auto read_and_plan = [start = std::move(start), path] { return start(path); };
    // Letting go of a long plan takes a while too: it goes back to the pool, however the push ends.
    struct LetGoOnThePool {
        std::shared_ptr<const Mp4Start> started;
        ~LetGoOnThePool() {
            if (started) net::post_blocking([s = std::move(started)]() mutable { s.reset(); });
        }
    };
    auto started = co_await net::run_blocking(std::move(read_and_plan));
    if (!started) co_return;
    // No structured bindings here: g++ 12 loses what they name across a co_await.
    LetGoOnThePool held{std::move(started)};
    const auto& file = held.started->file;
    const auto& meta = held.started->meta;
    const auto& plan = held.started->plan;

    auto push = co_await Push::open(rtmp::kMp4FileClient, "reach to the end time,push mp4 file over", pub,
                                    rtmp::get_meta_list(meta));
    if (!push) co_return;
    bool sent = co_await push->send(rtmp::make_rtmp_for_avc_seq_header(meta.avc1.sps, meta.avc1.pps));
    if (sent && meta.audio) sent = co_await push->send(rtmp::make_rtmp_for_aac_header(*meta.audio));
    if (!sent) co_return;
    ZLOG_INFO("after send first video chunk and audio chunk");

    const Stop stop = co_await send_samples(*push, file, meta, plan, pub.is_loop);
    co_await push->close();
    if (stop == Stop::MediaDone) co_await push->hold_channel();
}

}  // namespace zeri::vlive
