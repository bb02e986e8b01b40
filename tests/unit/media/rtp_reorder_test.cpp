// One source's RTP packets put back in sequence order: what comes out, in which order, and what
// is dropped, for swaps, gaps given up by count and by time, copies come late, a source's first
// packets, wrap-around and a numbering that starts anew. The time is handed in: when each packet
// came.
#include "media/rtp_reorder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Named, not anonymous: the test files are compiled in batches.
namespace rtp_reorder_test {

using zeri::media::RtpReorder;
using namespace std::chrono_literals;

// A packet at `ms` after the start, or (with `expire`) only the time passing to `ms`.
struct Step {
    std::uint16_t sequence = 0;
    int ms = 0;
    bool expire = false;
    // Sent by a new numbering: other contents than the packet of the same number sent before.
    bool anew = false;
    // When it came, if before it was read at `ms` (a socket held it).
    int came = -1;
};

struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::uint16_t> out;  // sequence numbers handed on, in order
    std::size_t dropped = 0;
    std::size_t waiting = 0;  // at the end
    // Whether the row's first packet is the source's first. Otherwise the numbering is under way:
    // the number before the row's first went by just before, and is not counted in `out`.
    bool from_the_start = false;
};

std::vector<Step> run(std::uint16_t first, std::uint16_t count, int ms = 0) {
    std::vector<Step> steps;
    for (std::uint16_t i = 0; i < count; ++i) steps.push_back({static_cast<std::uint16_t>(first + i), ms});
    return steps;
}

// One packet a millisecond from `ms` on.
std::vector<Step> paced(std::uint16_t first, std::uint16_t count, int ms = 0) {
    std::vector<Step> steps;
    for (std::uint16_t i = 0; i < count; ++i) steps.push_back({static_cast<std::uint16_t>(first + i), ms + i});
    return steps;
}

// A source that sends a frame of `per_frame` packets at once every `every_ms`, `frames` times from `ms` on.
std::vector<Step> framed(std::uint16_t first, int frames, std::uint16_t per_frame, int every_ms, int ms = 0) {
    std::vector<Step> steps;
    for (int f = 0; f < frames; ++f)
        for (auto step : run(static_cast<std::uint16_t>(first + f * per_frame), per_frame, ms + f * every_ms))
            steps.push_back(step);
    return steps;
}

std::vector<Step> sent_anew(std::vector<Step> steps) {
    for (auto& step : steps) step.anew = true;
    return steps;
}

std::vector<std::uint16_t> seqs(std::uint16_t first, std::uint16_t count) {
    std::vector<std::uint16_t> out;
    for (std::uint16_t i = 0; i < count; ++i) out.push_back(static_cast<std::uint16_t>(first + i));
    return out;
}

template <class... Parts>
std::vector<Step> join(Parts... parts) {
    std::vector<Step> all;
    (all.insert(all.end(), parts.begin(), parts.end()), ...);
    return all;
}
template <class... Parts>
std::vector<std::uint16_t> joined(Parts... parts) {
    std::vector<std::uint16_t> all;
    (all.insert(all.end(), parts.begin(), parts.end()), ...);
    return all;
}

TEST(RtpReorder, PutsPacketsBackInOrderWithinItsWindow) {
    const Case cases[] = {
        {"in order", run(7, 5), seqs(7, 5)},
        {"neighbours swapped", {{1}, {3}, {2}, {5}, {4}, {6}}, seqs(1, 6)},
        {"wraps at 65536", {{65534}, {0}, {65535}, {2}, {1}}, {65534, 65535, 0, 1, 2}},
        {"a repeated packet is dropped", {{1}, {3}, {3}, {2}, {2}}, seqs(1, 3), 2},
        {"a packet behind the numbering is late", {{10}, {11}, {12}, {5}, {13}}, seqs(10, 4), 1},
        // 32 packets wait for the missing 2; the 33rd gives it up.
        {"the window is full at 32 waiting", join(std::vector<Step>{{1}}, run(3, 32)), {1}, 0, 32},
        {"a 33rd gives the gap up", join(std::vector<Step>{{1}}, run(3, 33)), joined(std::vector<std::uint16_t>{1}, seqs(3, 33))},
        {"and the missing one, come later, is dropped", join(std::vector<Step>{{1}}, run(3, 33), std::vector<Step>{{2}}),
         joined(std::vector<std::uint16_t>{1}, seqs(3, 33)), 1},
        // 100 ms after the first waiting packet came, what is missing is given up.
        {"waiting less than 100 ms", {{1}, {3, 0}, {4, 50}, {0, 99, true}}, {1}, 0, 2},
        {"100 ms give the gap up", {{1}, {3, 0}, {4, 50}, {0, 100, true}}, {1, 3, 4}},
        {"so does a packet at 100 ms", {{1}, {3, 0}, {6, 100}}, {1, 3}, 0, 1},
        {"each gap has its own 100 ms", {{1}, {3, 0}, {5, 60}, {0, 100, true}, {0, 159, true}, {0, 160, true}},
         {1, 3, 5}},
        {"late after its time", {{1}, {3, 0}, {0, 100, true}, {2, 101}}, {1, 3}, 1},
        // Two packets given up 137 places back are late too, not the start of another numbering.
        {"given up and come far behind", join(std::vector<Step>{{1}}, run(4, 137), std::vector<Step>{{2}, {3}}, run(141, 3)),
         joined(std::vector<std::uint16_t>{1}, seqs(4, 140)), 2},
        {"given up a second ago, far behind is another numbering",
         join(std::vector<Step>{{1}}, run(4, 137), std::vector<Step>{{2, 1000}, {3, 1000}}),
         joined(std::vector<std::uint16_t>{1}, seqs(4, 137), seqs(2, 2))},
        {"a wide gap waits like a narrow one", {{1}, {500, 0}, {501, 10}, {0, 110, true}}, {1, 500, 501}},
        // The wait counts from when a packet came, however long the socket held it.
        {"read 150 ms late, come within the wait",
         join(run(0, 40), std::vector<Step>{{41}, {.sequence = 40, .ms = 150, .came = 50}}), seqs(0, 42), 0, 0, true},
        // Another numbering is followed once two packets of it agree.
        {"a source that starts again at 0",
         join(run(40000, 3), std::vector<Step>{{0}, {1}, {2}}), {40000, 40001, 40002, 0, 1, 2}},
        {"a new start just behind the old numbering", join(run(3000, 3), std::vector<Step>{{0}, {1}, {2}}),
         {3000, 3001, 3002, 0, 1, 2}},
        {"a new start far ahead", join(run(10, 3), std::vector<Step>{{30000}, {30001}}), {10, 11, 12, 30000, 30001}},
        {"the first two of a new start swapped", join(run(10, 3), std::vector<Step>{{30001}, {30000}, {30002}}),
         {10, 11, 12, 30000, 30001, 30002}},
        {"a new start hands on what waited", {{10}, {12}, {30000}, {30001}}, {10, 12, 30000, 30001}},
        {"a stray packet far off is not followed", join(run(100, 3), std::vector<Step>{{20000}}, run(103, 3)), seqs(100, 6),
         0, 0},
        // A copy of a packet that went by within the last second is dropped however late it comes:
        // a key frame is more than 100 packets long, and two such copies looked like a new start.
        {"copies come 150 places late are dropped", join(run(0, 200), std::vector<Step>{{50}, {51}, {200}, {201}}),
         seqs(0, 202), 2, 0, true},
        {"and across the wrap", join(run(65400, 200), std::vector<Step>{{65450}, {65451}, {64}, {65}}), seqs(65400, 202),
         2},
        {"copies of numbers given up", join(std::vector<Step>{{1}}, run(3, 199), std::vector<Step>{{2}, {2}, {202}}),
         joined(std::vector<std::uint16_t>{1}, seqs(3, 200)), 2},
        {"copies come 999 ms late", join(run(0, 200), std::vector<Step>{{50, 999}, {51, 999}, {200, 999}}), seqs(0, 201), 2},
        {"a second on, far behind is another numbering", join(run(0, 200), std::vector<Step>{{50, 1000}, {51, 1000}}),
         joined(seqs(0, 200), seqs(50, 2))},
        {"a second on across the wrap", join(run(65400, 200), std::vector<Step>{{65450, 1000}, {65451, 1000}}),
         joined(seqs(65400, 200), seqs(65450, 2))},
        // Under numbers that went by lately, other contents than went by are a new numbering.
        {"a new start 300 behind, within the last second", join(run(0, 3000), sent_anew(run(2700, 3))),
         joined(seqs(0, 3000), seqs(2700, 3)), 0, 0, true},
        // Copies of what went by longer ago are told by what went by under their numbers, and where
        // that is forgotten (4096 passed on since), by the old numbering going on after them.
        {"copies come 1.3 s late, then the numbering goes on",
         join(paced(0, 2000), std::vector<Step>{{700, 2000}, {701, 2000}, {2000, 2000}, {2001, 2001}}), seqs(0, 2002),
         2, 0, true},
        {"copies come 4.3 s late, then the numbering goes on",
         join(paced(0, 5000), std::vector<Step>{{700, 5000}, {701, 5000}, {5000, 5000}, {5001, 5001}}), seqs(0, 5002),
         0, 0, true},
        // A source of frames 150 or 200 ms apart goes on too late to tell its copies; what went by
        // under their numbers does.
        {"copies come 1.4 s late between frames 150 ms apart",
         join(framed(0, 11, 70, 150), std::vector<Step>{{70, 1550}, {71, 1550}}, framed(770, 2, 70, 150, 1650)),
         seqs(0, 910), 2, 0, true},
        {"copies come 1.45 s late between frames 200 ms apart",
         join(framed(0, 9, 70, 200), std::vector<Step>{{70, 1650}, {71, 1650}}, framed(630, 2, 70, 200, 1800)),
         seqs(0, 770), 2, 0, true},
        {"40 copies come 1.3 s late at once", join(paced(0, 2000), run(700, 40, 2000), paced(2000, 10, 2000)),
         seqs(0, 2010), 40, 0, true},
        {"a new start under numbers gone by 1.4 s ago between frames",
         join(framed(0, 11, 70, 150), sent_anew(framed(70, 2, 70, 150, 1650))), joined(seqs(0, 770), seqs(70, 140)), 0,
         0, true},
        {"a new start under numbers gone by longer ago, the old numbering stopped",
         join(paced(0, 2000), sent_anew(std::vector<Step>{{700, 2000}, {701, 2000}}),
              std::vector<Step>{{0, 2100, true}}),
         joined(seqs(0, 2000), seqs(700, 2)), 0, 0, true},
        // Where a source's numbering starts is known once its first wait ends: a packet sent before
        // the first to come goes first.
        {"the first two swapped", {{1}, {0}, {2}, {3}, {0, 100, true}}, seqs(0, 4), 0, 0, true},
        {"the first packets wait 100 ms", {{1}, {0}, {2, 50}, {0, 99, true}}, {}, 0, 3, true},
        {"and across the wrap", {{0}, {65535}, {1}, {65534}, {2}, {0, 100, true}}, {65534, 65535, 0, 1, 2}, 0, 0, true},
        {"the first wait ends at 33 packets", join(run(2, 31), std::vector<Step>{{0}, {1}}), seqs(0, 33), 0, 0, true},
        {"a repeated first packet", {{1}, {1}, {0, 100, true}}, {1}, 1, 0, true},
        {"once the first wait ended, a packet before is late", {{5}, {6}, {0, 100, true}, {4, 101}}, {5, 6}, 1, 0, true},
        {"far before the first is not its start", {{500}, {200}, {501}, {0, 100, true}}, {500, 501}, 0, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint16_t> out;
        RtpReorder reorder([&out](std::uint16_t sequence, RtpReorder::Bytes payload) {
            // Each payload is its own sequence number, so a packet handed on under another's number shows.
            ASSERT_EQ(payload.size(), 3u);
            EXPECT_EQ((payload[0] << 8) | payload[1], sequence);
            out.push_back(sequence);
        });
        // The payload: the number, then whether a new numbering sent it; the RTP timestamp is the
        // number's in either, so only the payload tells them apart.
        const auto push = [&reorder](const Step& step, RtpReorder::Clock::time_point came) {
            const std::uint8_t payload[] = {static_cast<std::uint8_t>(step.sequence >> 8),
                                            static_cast<std::uint8_t>(step.sequence), step.anew};
            return reorder.push(step.sequence, step.sequence * 90u, payload, came);
        };
        const auto start = RtpReorder::Clock::now();
        std::size_t dropped = 0;
        const auto before = static_cast<std::uint16_t>(c.steps.front().sequence - 1);
        if (!c.from_the_start) push({before}, start - RtpReorder::kWait);
        for (const auto& step : c.steps) {
            if (step.expire) {
                reorder.expire(start + std::chrono::milliseconds(step.ms));
                continue;
            }
            const auto came = start + std::chrono::milliseconds(step.came >= 0 ? step.came : step.ms);
            if (push(step, came) == RtpReorder::Outcome::Dropped) ++dropped;
        }
        if (!c.from_the_start) {
            ASSERT_FALSE(out.empty());
            EXPECT_EQ(out.front(), before);
            out.erase(out.begin());
        }
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(dropped, c.dropped);
        EXPECT_EQ(reorder.waiting(), c.waiting);
    }
}

// The receiver sleeps until the first waiting packet's 100 ms are up, and no longer.
TEST(RtpReorder, TellsWhenTheWaitEnds) {
    RtpReorder reorder([](std::uint16_t, RtpReorder::Bytes) {});
    const auto t = RtpReorder::Clock::now();
    const std::uint8_t payload[] = {0};
    reorder.push(1, 0, payload, t);
    // The first packet waits for any sent before it.
    EXPECT_EQ(reorder.deadline(), t + 100ms);
    reorder.expire(t + 100ms);
    EXPECT_FALSE(reorder.deadline());
    reorder.push(4, 0, payload, t + 110ms);
    reorder.push(3, 0, payload, t + 130ms);
    EXPECT_EQ(reorder.deadline(), t + 210ms);
    reorder.push(2, 0, payload, t + 140ms);
    EXPECT_FALSE(reorder.deadline());
}

}  // namespace rtp_reorder_test
