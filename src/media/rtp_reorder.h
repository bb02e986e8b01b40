// One RTP source's packets put back in sequence order. A packet that comes before one still
// missing waits, as long as no more than kWindow packets wait and none has waited kWait; past
// either, the missing ones are given up and the waiting ones go on in order. The first packets of
// a source wait the same way, for where its numbering starts is not known until then. A packet
// whose place was given up (or already taken) is dropped. Sequence numbers wrap at 65536; a source
// that starts its numbering anew is followed from its new start, once two of its new packets agree.
// Pure: the time is handed in, and nothing is logged.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "media/common/reader.h"

namespace zeri::media {

class RtpReorder {
public:
    using Clock = std::chrono::steady_clock;
    using Bytes = common::Bytes;
    static constexpr std::size_t kWindow = 32;
    static constexpr Clock::duration kWait = std::chrono::milliseconds(100);
    // Behind the next expected number by at most this: late or repeated. Further behind (unless
    // passed on or given up within kPassedKept), or ahead by kMaxJump or more: another numbering.
    static constexpr std::int32_t kMaxLate = 100;
    static constexpr std::int32_t kMaxJump = 3000;
    // A number passed on or given up this recently is late however far behind it is by now: a
    // copy of a packet is no new numbering.
    static constexpr Clock::duration kPassedKept = std::chrono::seconds(1);
    // How finely the time the numbers went by is kept: what went by within one step is forgotten
    // together, when the step's first one is kPassedKept old.
    static constexpr Clock::duration kPassedStep = std::chrono::milliseconds(20);

    enum class Outcome {
        Passed,   // handed on, with any waiting packets it let through
        Waiting,  // held until its turn
        Dropped,  // late or repeated
    };

    // Receives the packets in order; the payload is valid during the call.
    using Sink = std::function<void(std::uint16_t sequence, Bytes payload)>;
    explicit RtpReorder(Sink sink) : sink_(std::move(sink)) {}

    Outcome push(std::uint16_t sequence, Bytes payload, Clock::time_point now);
    // Gives up the missing packets that waiting ones have waited kWait for.
    void expire(Clock::time_point now);
    // When the next wait ends (for expire); none while nothing waits.
    std::optional<Clock::time_point> deadline() const;
    std::size_t waiting() const { return held_.size(); }

private:
    struct Held {
        std::uint16_t sequence = 0;
        Clock::time_point arrived;
        std::vector<std::uint8_t> payload;
    };

    // Signed distance from the next expected number, wrapping at 65536.
    std::int32_t ahead(std::uint16_t sequence) const;
    Outcome take(std::uint16_t sequence, Bytes payload, Clock::time_point now);
    void pass(std::uint16_t sequence, Bytes payload, Clock::time_point now);
    void pass_waiting_in_turn(Clock::time_point now);
    // Gives up what is missing before the first waiting packet.
    void skip_to_first_waiting(Clock::time_point now);
    // The next expected number moves on to `next`: the ones before it went by at `now`.
    void move_to(std::uint16_t next, Clock::time_point now);
    // Whether a number behind the next expected one went by within kPassedKept.
    bool went_by_lately(std::uint16_t sequence, Clock::time_point now);
    void forget_older(Clock::time_point now);
    void start_anew(std::uint16_t sequence, Bytes payload, Clock::time_point now);

    Sink sink_;
    std::optional<std::uint16_t> next_;
    // Until the first wait ends, the numbering's start is the lowest number come so far.
    bool starting_ = true;
    std::vector<Held> held_;  // by distance from next_, at most kWindow
    // The first packet of what may be a new numbering, until a second one confirms it.
    std::optional<Held> candidate_;
    // The numbers that went by (passed on or given up), counted since the numbering began, and
    // when: one mark per kPassedStep over the last kPassedKept, oldest first. They went by in
    // order, so the last `went_by_ - forgotten_` numbers before next_ are the recent ones.
    struct Mark {
        std::uint64_t went_by = 0;
        Clock::time_point at;
    };
    std::uint64_t went_by_ = 0;
    std::uint64_t forgotten_ = 0;
    std::deque<Mark> marks_;
};

}  // namespace zeri::media
