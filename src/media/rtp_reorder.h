// One RTP source's packets put back in sequence order. A packet that comes before one still
// missing waits, as long as no more than kWindow packets wait and none has waited kWait; past
// either, the missing ones are given up and the waiting ones go on in order. The first packets of
// a source wait the same way, for where its numbering starts is not known until then. A packet
// whose place was given up (or already taken) is dropped. Sequence numbers wrap at 65536; a source
// that starts its numbering anew is followed from its new start, once two of its new packets agree.
// A packet under a number that went by is told from a copy by what it carries: the RTP timestamp
// and a print of the payload (its size, first and last bytes) of the last packets passed on are kept.
// The times are when the packets came, not when they were read: a packet read late, from a socket
// that held it, still waits from when it came. Pure: the time is handed in, and nothing is logged.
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
    // given up, or passed on with the same contents, within kPassedKept), or ahead by kMaxJump or
    // more: another numbering.
    static constexpr std::int32_t kMaxLate = 100;
    static constexpr std::int32_t kMaxJump = 3000;
    // A packet under a number whose print is kept is a copy if it carries what went by, else a new
    // numbering's. A number passed on or given up this recently with no print is late however far
    // behind it is by now. Under one that went by longer ago with no print, while the numbering
    // went on since, a new numbering is followed only once the old one has not gone on for kWait
    // (or kWindow of the new one came): a late copy is told by the old numbering's next packet, and
    // dropped. Once the numbering has not gone on for this long, what comes under its numbers is
    // a new numbering's.
    static constexpr Clock::duration kPassedKept = std::chrono::seconds(1);
    // What the packets passed on carried is kept for the last this many, however long ago they went
    // by: under a flood the oldest are forgotten sooner.
    static constexpr std::size_t kPrintsKept = 4096;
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

    // `timestamp` is the packet's RTP timestamp; `arrived` when it came: what waits is given up
    // kWait after it came, however late the packet that would have let it through is read.
    Outcome push(std::uint16_t sequence, std::uint32_t timestamp, Bytes payload, Clock::time_point arrived);
    // Gives up the missing packets that waiting ones have waited kWait for, and follows a new
    // numbering the old one has not gone on after for kWait.
    void expire(Clock::time_point now);
    // When the next wait ends (for expire); none while nothing waits.
    std::optional<Clock::time_point> deadline() const;
    std::size_t waiting() const { return held_.size(); }

private:
    struct Held {
        std::uint16_t sequence = 0;
        std::uint32_t timestamp = 0;
        Clock::time_point arrived;
        std::vector<std::uint8_t> payload;
    };
    // What a packet far behind the numbering followed so far is.
    enum class Behind {
        Late,       // a copy of what went by lately, or a packet given up come late
        New,        // other data than went by under its number
        MaybeCopy,  // its number went by longer ago, and the numbering went on since
    };

    // Signed distance from the next expected number, wrapping at 65536.
    std::int32_t ahead(std::uint16_t sequence) const;
    Outcome take(std::uint16_t sequence, std::uint32_t timestamp, Bytes payload, Clock::time_point now);
    void pass(std::uint16_t sequence, std::uint32_t timestamp, Bytes payload, Clock::time_point now);
    void pass_waiting_in_turn(Clock::time_point now);
    // Gives up what is missing before the first waiting packet.
    void skip_to_first_waiting(Clock::time_point now);
    // The next expected number moves on to `next`: the ones before it went by at `now`.
    void move_to(std::uint16_t next, Clock::time_point now);
    Behind behind(std::uint16_t sequence, std::uint32_t timestamp, Bytes payload, Clock::time_point now);
    void forget_older(Clock::time_point now);
    Outcome propose(Held packet, bool carries_new);
    void start_anew(Clock::time_point now);

    Sink sink_;
    std::optional<std::uint16_t> next_;
    // Until the first wait ends, the numbering's start is the lowest number come so far.
    bool starting_ = true;
    std::vector<Held> held_;  // by distance from next_, at most kWindow
    // The first packets of what may be a new numbering, as they came, close to each other and
    // fewer than kWindow: until a second one confirms it, or while they may be late copies.
    std::vector<Held> candidates_;
    bool candidates_new_ = false;  // one of them carries new data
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
    // What each of the last packets passed on carried, by its place among the numbers that went by;
    // a number given up has none.
    struct Print {
        std::uint64_t place = 0;
        std::uint32_t timestamp = 0;
        std::uint32_t print = 0;
    };
    std::deque<Print> prints_;  // at most kPrintsKept
};

}  // namespace zeri::media
