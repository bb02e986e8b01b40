#include "media/rtp_reorder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace zeri::media {

namespace {

std::int32_t distance(std::uint16_t from, std::uint16_t to) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(to - from));
}

// A payload's size and its first and last kPrintEdge bytes: where a copy and other data under the
// same number and RTP timestamp differ, at a cost that does not grow with the payload.
constexpr std::size_t kPrintEdge = 32;

std::uint64_t mix(std::uint64_t h, std::uint64_t word) {
    h = (h ^ word) * 0x9E3779B97F4A7C15ull;
    return h ^ (h >> 29);
}

// Over a part of a size known when compiled (the edges), the loop unrolls.
template <std::size_t Extent>
std::uint64_t mix(std::uint64_t h, std::span<const std::uint8_t, Extent> part) {
    std::size_t at = 0;
    for (std::uint64_t word = 0; at + sizeof word <= part.size(); at += sizeof word) {
        std::memcpy(&word, part.data() + at, sizeof word);
        h = mix(h, word);
    }
    if (at == part.size()) return h;
    std::uint64_t rest = 0;
    std::memcpy(&rest, part.data() + at, part.size() - at);
    return mix(h, rest);
}

std::uint32_t payload_print(RtpReorder::Bytes payload) {
    std::uint64_t h = payload.size();
    if (payload.size() <= 2 * kPrintEdge)
        h = mix(h, payload);
    else
        h = mix(mix(h, payload.first<kPrintEdge>()), payload.last<kPrintEdge>());
    h = (h ^ (h >> 32)) * 0xD6E8FEB86659FD93ull;
    return static_cast<std::uint32_t>(h >> 32);
}

}  // namespace

std::int32_t RtpReorder::ahead(std::uint16_t sequence) const { return distance(*next_, sequence); }

RtpReorder::Outcome RtpReorder::push(std::uint16_t sequence, std::uint32_t timestamp, Bytes payload,
                                     Clock::time_point arrived) {
    expire(arrived);
    if (!next_) next_ = sequence;
    std::int32_t d = ahead(sequence);
    if (starting_ && d < 0 && -d <= kMaxLate) {
        // Sent before all that came so far: the numbering starts there.
        next_ = sequence;
        d = 0;
    }
    if (d >= 0 && d < kMaxJump) {
        // The numbering followed so far goes on: what came far from it were strays or late copies.
        candidates_.clear();
        return take(sequence, timestamp, payload, arrived);
    }
    if (d < 0 && -d <= kMaxLate) return Outcome::Dropped;
    const Behind what = d < 0 ? behind(sequence, timestamp, payload, arrived) : Behind::New;
    if (what == Behind::Late) return Outcome::Dropped;
    return propose(Held{sequence, timestamp, arrived, {payload.begin(), payload.end()}}, what == Behind::New);
}

RtpReorder::Outcome RtpReorder::take(std::uint16_t sequence, std::uint32_t timestamp, Bytes payload,
                                     Clock::time_point now) {
    const std::int32_t d = ahead(sequence);
    if (d == 0 && !starting_) {
        pass(sequence, timestamp, payload, now);
        pass_waiting_in_turn(now);
        return Outcome::Passed;
    }
    const auto at = std::ranges::lower_bound(held_, d, {}, [this](const Held& h) { return ahead(h.sequence); });
    if (at != held_.end() && at->sequence == sequence) return Outcome::Dropped;
    held_.insert(at, Held{sequence, timestamp, now, {payload.begin(), payload.end()}});
    while (held_.size() > kWindow) skip_to_first_waiting(now);
    return Outcome::Waiting;
}

void RtpReorder::pass(std::uint16_t sequence, std::uint32_t timestamp, Bytes payload, Clock::time_point now) {
    prints_.push_back({went_by_, timestamp, payload_print(payload)});
    if (prints_.size() > kPrintsKept) prints_.pop_front();
    move_to(static_cast<std::uint16_t>(sequence + 1), now);
    sink_(sequence, payload);
}

void RtpReorder::pass_waiting_in_turn(Clock::time_point now) {
    std::size_t n = 0;
    while (n < held_.size() && held_[n].sequence == *next_) {
        pass(held_[n].sequence, held_[n].timestamp, held_[n].payload, now);
        ++n;
    }
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n));
}

void RtpReorder::skip_to_first_waiting(Clock::time_point now) {
    if (held_.empty()) return;
    starting_ = false;
    move_to(held_.front().sequence, now);
    pass_waiting_in_turn(now);
}

void RtpReorder::move_to(std::uint16_t next, Clock::time_point now) {
    went_by_ += static_cast<std::uint16_t>(next - *next_);
    next_ = next;
    if (marks_.empty() || now - marks_.back().at >= kPassedStep)
        marks_.push_back({went_by_, now});
    else
        marks_.back().went_by = went_by_;
    forget_older(now);
}

void RtpReorder::forget_older(Clock::time_point now) {
    while (!marks_.empty() && now - marks_.front().at >= kPassedKept) {
        forgotten_ = marks_.front().went_by;
        marks_.pop_front();
    }
}

RtpReorder::Behind RtpReorder::behind(std::uint16_t sequence, std::uint32_t timestamp, Bytes payload,
                                      Clock::time_point now) {
    forget_older(now);
    const std::uint64_t back = static_cast<std::uint16_t>(*next_ - sequence);
    // Only a number that went by can come again.
    if (back > went_by_) return Behind::New;
    // A numbering that has not gone on for kPassedKept stopped: the source sends anew.
    if (went_by_ == forgotten_) return Behind::New;
    // What went by under the number tells a copy, however long ago, even of a source whose packets
    // come in bursts further apart than kWait.
    const std::uint64_t place = went_by_ - back;
    const auto print = std::ranges::lower_bound(prints_, place, {}, &Print::place);
    if (print != prints_.end() && print->place == place)
        return print->timestamp == timestamp && print->print == payload_print(payload) ? Behind::Late : Behind::New;
    // None: given up lately (or forgotten under a flood) is late; longer ago, a copy only if the
    // old numbering goes on, which what comes next tells.
    return back <= went_by_ - forgotten_ ? Behind::Late : Behind::MaybeCopy;
}

RtpReorder::Outcome RtpReorder::propose(Held packet, bool carries_new) {
    // Far from the numbering followed so far: a stray packet, a late copy, or the source started
    // anew. Packets close to each other there tell the last: two at once where one carries new
    // data, else once the old numbering has not gone on after them for kWait (or kWindow came).
    const bool close = !candidates_.empty() && std::abs(distance(candidates_.front().sequence, packet.sequence)) <
                                                   static_cast<std::int32_t>(kWindow);
    if (!close) {
        candidates_.clear();
        candidates_new_ = false;
    } else if (std::ranges::any_of(candidates_, [&](const Held& c) { return c.sequence == packet.sequence; })) {
        return Outcome::Dropped;
    }
    const auto now = packet.arrived;
    candidates_.push_back(std::move(packet));
    candidates_new_ = candidates_new_ || carries_new;
    if (candidates_.size() < 2 || (!candidates_new_ && candidates_.size() < kWindow)) return Outcome::Waiting;
    start_anew(now);
    return Outcome::Passed;
}

void RtpReorder::expire(Clock::time_point now) {
    for (auto due = deadline(); due && now >= *due; due = deadline()) {
        if (candidates_.size() > 1 && now - candidates_.front().arrived >= kWait)
            start_anew(now);
        else
            skip_to_first_waiting(now);
    }
}

std::optional<RtpReorder::Clock::time_point> RtpReorder::deadline() const {
    std::optional<Clock::time_point> due;
    if (!held_.empty()) due = std::ranges::min(held_, {}, &Held::arrived).arrived + kWait;
    // Far-off packets that may be late copies wait as long for the old numbering to go on.
    if (candidates_.size() > 1)
        due = std::min(due.value_or(Clock::time_point::max()), candidates_.front().arrived + kWait);
    return due;
}

void RtpReorder::start_anew(Clock::time_point now) {
    while (!held_.empty()) skip_to_first_waiting(now);
    starting_ = false;
    // What went by in the old numbering says nothing of the new one.
    went_by_ = forgotten_ = 0;
    marks_.clear();
    prints_.clear();
    auto first = std::move(candidates_);
    candidates_.clear();
    candidates_new_ = false;
    // Whichever of them comes first in the new numbering is where it starts.
    const std::uint16_t from = first.front().sequence;
    next_ = std::ranges::min(first, {}, [from](const Held& c) { return distance(from, c.sequence); }).sequence;
    for (const auto& c : first) take(c.sequence, c.timestamp, c.payload, c.arrived);
}

}  // namespace zeri::media
