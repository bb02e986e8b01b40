#include "media/rtp_reorder.h"

#include <algorithm>
#include <cstdlib>

namespace zeri::media {

namespace {

std::int32_t distance(std::uint16_t from, std::uint16_t to) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(to - from));
}

}  // namespace

std::int32_t RtpReorder::ahead(std::uint16_t sequence) const { return distance(*next_, sequence); }

RtpReorder::Outcome RtpReorder::push(std::uint16_t sequence, Bytes payload, Clock::time_point now) {
    expire(now);
    if (!next_) next_ = sequence;
    std::int32_t d = ahead(sequence);
    if (starting_ && d < 0 && -d <= kMaxLate) {
        // Sent before all that came so far: the numbering starts there.
        next_ = sequence;
        d = 0;
    }
    if (d >= 0 && d < kMaxJump) {
        candidate_.reset();
        return take(sequence, payload, now);
    }
    if (d < 0 && (-d <= kMaxLate || went_by_lately(sequence, now))) return Outcome::Dropped;
    // Far from the numbering followed so far: a stray packet, or the source started anew. Two
    // packets close to each other there tell the second.
    if (candidate_ && candidate_->sequence != sequence && std::abs(distance(candidate_->sequence, sequence)) <
                                                             static_cast<std::int32_t>(kWindow)) {
        start_anew(sequence, payload, now);
        return Outcome::Passed;
    }
    candidate_ = Held{sequence, now, {payload.begin(), payload.end()}};
    return Outcome::Waiting;
}

RtpReorder::Outcome RtpReorder::take(std::uint16_t sequence, Bytes payload, Clock::time_point now) {
    const std::int32_t d = ahead(sequence);
    if (d == 0 && !starting_) {
        pass(sequence, payload, now);
        pass_waiting_in_turn(now);
        return Outcome::Passed;
    }
    const auto at = std::ranges::lower_bound(held_, d, {}, [this](const Held& h) { return ahead(h.sequence); });
    if (at != held_.end() && at->sequence == sequence) return Outcome::Dropped;
    held_.insert(at, Held{sequence, now, {payload.begin(), payload.end()}});
    while (held_.size() > kWindow) skip_to_first_waiting(now);
    return Outcome::Waiting;
}

void RtpReorder::pass(std::uint16_t sequence, Bytes payload, Clock::time_point now) {
    move_to(static_cast<std::uint16_t>(sequence + 1), now);
    sink_(sequence, payload);
}

void RtpReorder::pass_waiting_in_turn(Clock::time_point now) {
    std::size_t n = 0;
    while (n < held_.size() && held_[n].sequence == *next_) {
        pass(held_[n].sequence, held_[n].payload, now);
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

bool RtpReorder::went_by_lately(std::uint16_t sequence, Clock::time_point now) {
    forget_older(now);
    return static_cast<std::uint16_t>(*next_ - sequence) <= went_by_ - forgotten_;
}

void RtpReorder::expire(Clock::time_point now) {
    for (auto due = deadline(); due && now >= *due; due = deadline()) skip_to_first_waiting(now);
}

std::optional<RtpReorder::Clock::time_point> RtpReorder::deadline() const {
    if (held_.empty()) return std::nullopt;
    return std::ranges::min(held_, {}, &Held::arrived).arrived + kWait;
}

void RtpReorder::start_anew(std::uint16_t sequence, Bytes payload, Clock::time_point now) {
    while (!held_.empty()) skip_to_first_waiting(now);
    starting_ = false;
    // What went by in the old numbering says nothing of the new one.
    went_by_ = forgotten_ = 0;
    marks_.clear();
    Held first = std::move(*candidate_);
    candidate_.reset();
    // Whichever of the two comes first in the new numbering is where it starts.
    next_ = distance(first.sequence, sequence) > 0 ? first.sequence : sequence;
    take(first.sequence, first.payload, first.arrived);
    take(sequence, payload, now);
}

}  // namespace zeri::media
