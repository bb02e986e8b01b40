#include "file_format/ts/segment.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "file_format/ts/pes.h"
#include "logger/log.h"

ZLOG_FILE_TARGET()

namespace zeri::file_format::ts {

namespace {

constexpr float kUnknownTailSeconds = 10.0f;
constexpr std::uint64_t kBackOff = 100;  // packets a failed walk steps back
constexpr std::uint64_t kLeastJump = 1000;

float seconds(std::uint64_t ticks) { return static_cast<float>(ticks) / 90000.0f; }

// The state of one cut, named as the cutter thinks of it.
class Cutter {
public:
    Cutter(PacketSource& source, std::uint16_t video_pid, std::uint64_t first, std::uint64_t count,
           std::uint32_t first_jump, std::uint32_t target_ms, std::uint32_t media_gap)
        : source_(source),
          video_pid_(video_pid),
          n_(count),
          last_(count - 1),
          gap_(std::max<std::uint32_t>(media_gap, 1)),
          // 90 kHz ticks in 32 bits as configured; a target of no tick at all cuts like one tick.
          target_(std::max<std::uint32_t>(target_ms * 90u, 1)),
          target_seconds_(static_cast<float>(target_ms) / 1000.0f),
          jump_(first_jump),
          i_(first),
          s_(first),
          p_(first),
          latest_start_(first),
          stop_(count) {}

    std::vector<Segment> run() {
        while (i_ < n_) {
            auto packet = read_packet(source_, index(i_));
            if (!packet) {
                ZLOG_WARN("{}", fault_text(packet.error(), index(i_)));
                if (packet.error().kind == PacketFault::BadSync && !media_after(i_)) stop_ = media_stop(i_);
                break;
            }
            const auto pts = video_pts(*packet);
            if (!pts) {
                ++i_;
                continue;
            }
            if (!step(i_, *pts)) break;
        }
        tail();
        return std::move(segments_);
    }

private:
    static std::uint32_t index(std::uint64_t i) { return static_cast<std::uint32_t>(i); }

    std::optional<std::uint64_t> video_pts(const Packet& p) const {
        if (!unit_start(p) || pid_of(p) != video_pid_) return std::nullopt;
        auto pes = parse_from(p);
        if (!pes) return std::nullopt;
        return pes->pts;
    }

    // `from` + `jump`, but at most the last packet, and always past `from`.
    std::uint64_t ahead(std::uint64_t from, std::uint64_t jump) const {
        return std::max(std::min(from + jump, last_), from + 1);
    }

    // Where the next cut may lie, from the segment just closed: inside the file, or a walk from
    // there would end the search and leave the rest of the file to one long last segment.
    std::uint64_t guess(std::uint64_t f) const { return std::min(f, last_); }

    void close(float duration, std::uint64_t end) {
        segments_.push_back({duration, index(s_), index(end)});
    }

    // The segment from s ends before packet c, whose PTS `pts` starts the next one; the cutter
    // then jumps ahead as far as the segment was long.
    void cut_at(std::uint64_t c, std::uint64_t pts, float duration) {
        close(duration, c - 1);
        jump_ = std::max<std::uint64_t>(1, 3 * (c - s_) / 4);
        start_pts_ = below_pts_ = pts;
        f_ = guess(c + (c - s_) / 2);
        f_seen_ = false;
        i_ = ahead(c, jump_);
        walking_ = false;
        s_ = c;
    }

    // One video start packet c with PTS `pts`; false ends the search.
    bool step(std::uint64_t c, std::uint64_t pts) {
        const std::uint64_t previous = p_;
        p_ = c;
        latest_start_ = std::max(latest_start_, c);
        if (!started_) {
            // The stream's first start packet.
            started_ = true;
            start_pts_ = below_pts_ = pts;
            i_ = ahead(c, jump_);
            f_ = c + 1;
            return true;
        }
        if (pts < start_pts_) {
            i_ = c + 1;
            return true;
        }
        const std::uint64_t elapsed = pts - start_pts_;
        if (elapsed == target_) {
            cut_at(c, pts, target_seconds_);
            return true;
        }
        if (elapsed > target_ && walking_ && c > previous) return beyond_while_walking(c, pts, previous);
        if (elapsed > target_) return back_off();
        // Below the target: the latest candidate for the next cut.
        below_pts_ = pts;
        f_ = c;
        f_seen_ = true;
        if (walking_) {
            i_ = c + 1;
        } else {
            jump_ = std::max(jump_ / 2, kLeastJump);
            i_ = ahead(c, jump_);
        }
        return true;
    }

    // The first start packet past the target while walking: cut at the last one below it.
    bool beyond_while_walking(std::uint64_t c, std::uint64_t pts, std::uint64_t previous) {
        if (below_pts_ < start_pts_) {
            ZLOG_WARN("greatest_below_pts = {} and start_video_pts = {}", below_pts_, start_pts_);
            return false;
        }
        if (f_seen_ && f_ > s_) {
            if (f_ == previous && pts - below_pts_ > target_) {
                // A PTS jump right after the last PES below the target: the cut goes at the jump.
                cut_at(c, pts, seconds(below_pts_ - start_pts_));
                return true;
            }
            const std::uint64_t f = f_;
            close(seconds(below_pts_ - start_pts_), f - 1);
            jump_ = std::max<std::uint64_t>(1, 3 * (f - s_) / 4);
            start_pts_ = below_pts_;
            i_ = ahead(f, jump_);
            f_ = guess(f + (f - s_) / 2);
            f_seen_ = false;
            walking_ = false;
            s_ = f;
            return true;
        }
        if (walk_from_ > s_ + 1) {
            // Nothing below the target was met on this walk: walk the segment from its start.
            walk(s_);
            return true;
        }
        // No PES between the segment's start and c lies below the target: the PTS jumps here.
        // How long the segment lasts is not known; it gets the target duration.
        cut_at(c, pts, target_seconds_);
        return true;
    }

    // Past the target on a jump (or on the first PES of a walk): walk from the last start packet
    // known below the target, stepping further back while walks begin past the target.
    bool back_off() {
        std::uint64_t from = std::max(f_, s_);
        if (walking_ && from == walk_from_) {
            // A walk from the segment's start meets its first PES below the target, unless the
            // file changed under us; then the search would never end.
            if (from == s_) return false;
            // Begun where the last one began, in vain: this walk begins at the segment's start.
            from = s_;
        }
        f_ = f_ >= kBackOff + 1 ? f_ - kBackOff : f_;
        f_seen_ = false;
        walk(from);
        return true;
    }

    void walk(std::uint64_t from) {
        i_ = from;
        walk_from_ = from;
        walking_ = true;
    }

    // Whether a video start packet lies among the `gap_` packets after the damaged packet `bad`.
    bool media_after(std::uint64_t bad) {
        const std::uint64_t until = std::min(last_, bad + gap_);
        for (std::uint64_t j = bad + 1; j <= until; ++j) {
            auto packet = read_packet(source_, index(j));
            if (packet && video_pts(*packet)) return true;
            if (!packet && packet.error().kind != PacketFault::BadSync) return false;
        }
        return false;
    }

    // Nothing but damage follows the damaged packet `bad`: what the file holds past it is no TS, a
    // tail of gigabytes perhaps, and nothing to serve. The media stops at the first damaged packet
    // after the last video start packet before `bad` (the packets between that start packet, the
    // latest read, and `bad` were jumped over).
    std::uint64_t media_stop(std::uint64_t bad) {
        std::optional<std::uint64_t> damaged;
        for (std::uint64_t j = latest_start_ + 1; j < bad; ++j) {
            auto packet = read_packet(source_, index(j));
            if (!packet) {
                if (packet.error().kind != PacketFault::BadSync) return j;
                if (!damaged) damaged = j;
            } else if (video_pts(*packet)) {
                damaged.reset();
            }
        }
        return damaged.value_or(bad);
    }

    // The rest of the media, from the last cut, is the last segment; it lasts until the last video
    // start packet in it, looked for over as many packets as the search for a packet of media.
    void tail() {
        if (s_ + 1 >= stop_) return;
        const std::uint64_t end = stop_ - 1;
        float duration = kUnknownTailSeconds;
        for (std::uint64_t j = end; j > s_ && end - j < gap_; --j) {
            auto packet = read_packet(source_, index(j), false);
            if (!packet) {
                ZLOG_WARN("{}", fault_text(packet.error(), index(j)));
                break;
            }
            const auto pts = video_pts(*packet);
            if (!pts) continue;
            // A PTS below the segment's start says nothing of its length.
            if (started_ && *pts >= start_pts_) duration = seconds(*pts - start_pts_);
            break;
        }
        close(duration, end);
    }

    PacketSource& source_;
    const std::uint16_t video_pid_;
    const std::uint64_t n_;
    const std::uint64_t last_;
    const std::uint64_t gap_;  // packets without a video start that end the media after damage
    const std::uint32_t target_;
    const float target_seconds_;

    std::uint64_t jump_;
    std::uint64_t i_;             // next packet to read
    std::uint64_t s_;             // first packet of the open segment
    std::uint64_t p_;             // the start packet read before
    std::uint64_t f_ = 0;         // the last start packet below the target, or a guess of it
    bool f_seen_ = false;         // f_ is a start packet read since the last guess
    std::uint64_t start_pts_ = 0;  // of the open segment
    std::uint64_t below_pts_ = 0;  // of f_ when seen
    bool walking_ = false;
    std::uint64_t walk_from_ = 0;
    bool started_ = false;
    std::uint64_t latest_start_;  // the highest video start packet read
    std::uint64_t stop_;          // one past the last packet of media
    std::vector<Segment> segments_;
};

}  // namespace

std::expected<std::vector<Segment>, std::string> read_segments(PacketSource& source, std::uint16_t video_pid,
                                                               std::uint32_t first_video_packet,
                                                               std::uint32_t skip_packet_pace,
                                                               std::uint32_t segment_duration,
                                                               std::uint32_t max_count_detect_packet) {
    auto size = source.size();
    if (!size) return std::unexpected(size.error());
    // Packet indexes are 32-bit; what lies beyond is not addressed.
    const std::uint64_t count =
        std::min<std::uint64_t>(*size / kPacketSize, std::numeric_limits<std::uint32_t>::max());
    if (count <= first_video_packet) return std::vector<Segment>{};
    return Cutter(source, video_pid, first_video_packet, count, skip_packet_pace, segment_duration,
                  max_count_detect_packet)
        .run();
}

std::expected<std::vector<Segment>, std::string> read_segments(const MediaFile& file, std::uint16_t video_pid,
                                                               std::uint32_t first_video_packet,
                                                               std::uint32_t skip_packet_pace,
                                                               std::uint32_t segment_duration,
                                                               std::uint32_t max_count_detect_packet) {
    FileSource source(file);
    return read_segments(source, video_pid, first_video_packet, skip_packet_pace, segment_duration,
                         max_count_detect_packet);
}

SnapshotCache<std::vector<Segment>>& SEGMENT_LIST() {
    static SnapshotCache<std::vector<Segment>> cache(MEDIA_CACHE(), heap_bytes<Segment>);
    return cache;
}

void add_segments_to_cache(std::string path, const FileIdentity& file, std::vector<Segment> segments) {
    SEGMENT_LIST().put(std::move(path), file, std::move(segments));
}

std::shared_ptr<const std::vector<Segment>> get_segments(const std::string& path, const FileIdentity& file) {
    return SEGMENT_LIST().get(path, file);
}

std::expected<PacketRange, std::string> get_ts_packet_range(const std::string& path, const FileIdentity& file,
                                                            std::uint16_t number) {
    auto segments = get_segments(path, file);
    if (!segments) return std::unexpected(std::string("can not find segments in cache"));
    if (number >= segments->size()) return std::unexpected(std::string("the segment sequence number of the request is invalid"));
    const Segment& s = (*segments)[number];
    const std::uint64_t first = s.first_packet;
    const std::uint64_t last = std::max<std::uint64_t>(s.last_packet, first);
    return PacketRange{first * kPacketSize, (last - first + 1) * kPacketSize};
}

}  // namespace zeri::file_format::ts
