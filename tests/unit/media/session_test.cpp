/*
 * Checks the way media takes from the receiver to a sender: identifiers and session keys, the cut
 * made on a sender's first turn, the bounded video and audio queues, and the session that owns
 * both queues with the parameter sets and descriptions. Appending, setting a parameter set, ending
 * or waking moves the session's change count. A sender reads that count first, then looks for
 * work, then waits with the count it read, so a change in between ends the wait at once.
 */
#include "media/session.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace session_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using namespace zeri::media;

// The size must be at least 1, since the header is written into the first byte. The low five bits
// of the header are the H.264 unit type: 0x67 is 7 (SPS), 0x68 is 8 (PPS), 0x65 is 5 (IDR), 0x41
// is 1 (slice) and 0x06 is 6 (SEI).
NaluPacket unit(std::uint8_t header, std::uint64_t ts = 0, std::size_t size = 2) {
    NaluPacket u;
    u.data.assign(size, 0x11);
    u.data[0] = header;
    u.timestamp = ts;
    return u;
}

std::vector<std::uint8_t> types(const std::vector<NaluPacket>& units) {
    std::vector<std::uint8_t> out;
    for (const auto& u : units) out.push_back(u.data.empty() ? 0 : u.data[0] & 0x1F);
    return out;
}

TEST(Identifiers, TwentyDigitsEach) {
    EXPECT_TRUE(is_gb_id("34020000001320000001"));
    // The last entry has the right length but ends in a byte above 0x7F, which is negative where
    // char is signed and must not count as a digit.
    for (const char* bad : {"3402000000132000000", "340200000013200000011", "3402000000132000000a", "../../etc/passwd00000",
                            "", "3402000000132000000\xD9"})
        EXPECT_FALSE(is_gb_id(bad)) << bad;
    EXPECT_EQ(session_key("34020000001320000001", "34020000001310000001"), "34020000001320000001_34020000001310000001");
    EXPECT_TRUE(is_session_key("34020000001320000001_34020000001310000001"));
    EXPECT_FALSE(is_session_key("34020000001320000001-34020000001310000001"));
    // The length is right here, so the slash has to be caught by looking at the characters of the
    // second half too.
    EXPECT_FALSE(is_session_key("34020000001320000001_3402000000131000000/"));
}

TEST(FirstTurn, DropsUpToTheSpsOfTheLastIdr) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> headers;
        std::size_t cut;
    };
    // In the first row the last IDR is at index 6 and the nearest SPS before it at 4, so four
    // units go. Without an IDR, or without an SPS before it, nothing is cut.
    const Case cases[] = {
        {"SPS PPS IDR slice SPS PPS IDR", {0x67, 0x68, 0x65, 0x41, 0x67, 0x68, 0x65}, 4},
        {"slices only", {0x41, 0x41, 0x41}, 0},
        {"IDR first", {0x65, 0x41}, 0},
        {"IDR without SPS before it", {0x41, 0x68, 0x65}, 0},
        {"SPS already first", {0x67, 0x68, 0x65, 0x41}, 0},
        {"one entry", {0x65}, 0},
        {"empty units count as type 0", {0x41, 0x00, 0x67, 0x65}, 2},
    };
    for (const auto& c : cases) {
        std::vector<NaluPacket> units;
        // A header of 0 stands for a packet without any bytes, so the search must not read the
        // first byte unchecked.
        for (auto h : c.headers) units.push_back(h ? unit(h) : NaluPacket{});
        EXPECT_EQ(first_turn_cut(units), c.cut) << c.name;

        NaluQueue q;
        q.append(units);
        // Starts at a value no row expects, so a take_all that leaves the count unwritten when
        // nothing is cut fails.
        std::size_t dropped = 99;
        EXPECT_EQ(q.take_all(true, &dropped).size(), units.size() - c.cut) << c.name;
        EXPECT_EQ(dropped, c.cut) << c.name;
        q.append(units);
        EXPECT_EQ(q.take_all(false, &dropped).size(), units.size()) << c.name << ": later turns drop nothing";
        EXPECT_EQ(q.size(), 0u);
    }
}

TEST(NaluQueueBound, AFullQueueResumesAtTheNextKeyPicture) {
    NaluQueue q("k", {.max_units = 6, .max_bytes = 1000});
    q.append({unit(0x67), unit(0x68), unit(0x65), unit(0x41)});
    q.append({unit(0x41), unit(0x41)});
    // Four and two units reach the bound of six exactly, which is still allowed; the seventh
    // overflows.
    EXPECT_EQ(q.size(), 6u);
    q.append({unit(0x41)});  // overflow: everything goes, this slice too
    EXPECT_EQ(q.size(), 0u);
    q.append({unit(0x41), unit(0x41)});
    EXPECT_EQ(q.size(), 0u) << "no key picture yet";
    q.append({unit(0x06), unit(0x67), unit(0x68), unit(0x65), unit(0x41)});
    EXPECT_EQ(types(q.take_all(false)), (std::vector<std::uint8_t>{7, 8, 5, 1})) << "from the SPS in front of the IDR";
    // The count covers units that were dropped as well: 4 + 2 + 1 + 2 + 5 = 14.
    EXPECT_EQ(q.appended(), 14u);

    // A pack that alone is more than the queue holds is dropped too, and the wait goes on.
    q.append({unit(0x67), unit(0x68), unit(0x65), unit(0x41), unit(0x41), unit(0x41), unit(0x41)});
    EXPECT_EQ(q.size(), 0u);
    q.append({unit(0x41)});
    EXPECT_EQ(q.size(), 0u);
    q.append({unit(0x65)});
    EXPECT_EQ(q.size(), 1u);

    NaluQueue bytes("k", {.max_units = 100, .max_bytes = 10});
    bytes.append({unit(0x65, 0, 6)});
    // Two units are far below the unit bound, but 6 + 6 = 12 bytes exceed the 10 allowed.
    bytes.append({unit(0x41, 0, 6)});
    EXPECT_EQ(bytes.size(), 0u) << "a byte bound as well";
    bytes.append({unit(0x65, 0, 6)});
    EXPECT_EQ(bytes.size(), 1u) << "an IDR without SPS in its pack resumes at itself";
}

TEST(AudioQueueBound, FramesOneByOneAndAFullQueueDropped) {
    AudioQueue q("k", {.max_units = 3});
    q.append({{{1}, 10}, {{2}, 33}});
    EXPECT_EQ(q.take_one()->timestamp, 10u);
    q.append({{{3}, 56}, {{4}, 79}});
    EXPECT_EQ(q.size(), 3u);
    // The fourth frame empties the full queue and is itself kept. Audio has no key pictures, so
    // unlike video there is nothing to wait for afterwards.
    q.append({{{5}, 102}});
    EXPECT_EQ(q.size(), 1u);
    EXPECT_EQ(q.take_one()->timestamp, 102u);
    EXPECT_FALSE(q.take_one());
    EXPECT_EQ(q.appended(), 5u);

    q.append({{{6}, 125}, {{7}, 148}, {{8}, 171}, {{9}, 194}});
    EXPECT_EQ(q.size(), 3u) << "a batch larger than the queue keeps its newest frames";
    // Of four frames in an empty queue for three, the one at 125 goes and 148 is the oldest left.
    EXPECT_EQ(q.take_one()->timestamp, 148u);
}

TEST(MediaSession, OwnQueuesParameterSetsAndDescriptions) {
    const std::string key = "34020000001320000011_34020000001310000011";
    MediaSession s(key, {.max_units = 3, .max_bytes = 1000});
    EXPECT_EQ(s.key(), key);
    s.append_video({unit(0x67), unit(0x68), unit(0x65)});
    s.append_video({unit(0x41)});
    EXPECT_EQ(s.video().size(), 0u) << "the session's limits bound its queue";
    // The limit of three applies to each queue by itself: three audio frames fit whatever the
    // video queue did, and the fourth replaces them.
    s.append_audio({{{1}, 10}, {{2}, 33}, {{3}, 56}});
    s.append_audio({{{4}, 79}});
    EXPECT_EQ(s.audio().size(), 1u);

    EXPECT_FALSE(s.sps());
    s.set_sps({0x67, 1});
    auto held = s.sps();
    s.set_sps({0x67, 2});
    EXPECT_EQ(*held, (std::vector<std::uint8_t>{0x67, 1})) << "a replaced set lives on for its holder";
    EXPECT_EQ(*s.sps(), (std::vector<std::uint8_t>{0x67, 2}));

    s.update_video_info([](VideoInfo& v) { v.width = 640; });
    EXPECT_FALSE(s.video_info()) << "the map's size needs the answer's description";
    // An empty description is enough for later updates to take hold.
    s.set_video_info({});
    s.update_video_info([](VideoInfo& v) { v.width = 640; });
    EXPECT_EQ(s.video_info()->width, 640);
    s.update_audio_info([](AudioInfo& a) { a.clock_rate = 44100; });
    EXPECT_EQ(s.audio_info()->clock_rate, 44100u) << "the frames' configuration makes the description";

    MediaSession again(key);
    EXPECT_FALSE(again.sps()) << "a channel invited again starts without the sets of before";
    EXPECT_FALSE(again.video_info());
    EXPECT_EQ(again.video().size(), 0u);
}

// A sender waits on its own executor; the receiver's thread appends, ends or wakes.
TEST(MediaSession, AWaitEndsAtAChangeTheEndOrItsLimit) {
    struct Case {
        const char* name;
        std::function<void(MediaSession&)> poke;  // from another thread; none: nothing happens
        // The limit of 60 s is longer than the 30 s the context runs, so a row whose poke fails to
        // wake the waiter ends with done still false instead of passing by timeout.
        std::chrono::milliseconds at_most;
        bool expect_woken;
    };
    const Case cases[] = {
        {"video appended", [](MediaSession& m) { m.append_video({unit(0x65)}); }, 60s, true},
        {"audio appended", [](MediaSession& m) { m.append_audio({{{1}, 10}}); }, 60s, true},
        {"parameter set", [](MediaSession& m) { m.set_pps({0x68}); }, 60s, true},
        {"ended", [](MediaSession& m) { m.end(); }, 60s, true},
        {"woken", [](MediaSession& m) { m.wake(); }, 60s, true},
        {"nothing", nullptr, 300ms, false},
    };
    for (const auto& c : cases) {
        MediaSession m("k");
        asio::io_context io;
        std::atomic<bool> waiting{false}, done{false};
        // Read before the coroutine starts, so a poke that came before the wait had begun would
        // still differ from it.
        const auto seen = m.changes();
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            waiting = true;
            co_await m.wait_change(seen, c.at_most);
            done = true;
        }, asio::detached);
        std::thread runner([&] { io.run_for(30s); });
        while (!waiting) std::this_thread::sleep_for(1ms);
        // The flag is set just before the wait begins, so the coroutine gets a moment to fall
        // asleep. The pause must stay well under the 300 ms of the row where nothing happens.
        std::this_thread::sleep_for(20ms);
        EXPECT_FALSE(done) << c.name << ": asleep until something happens";
        if (c.poke) c.poke(m);
        // run_for returns once the coroutine has finished and no work is left. Joining here also
        // keeps the session, the context and the flags alive for as long as the coroutine refers
        // to them.
        runner.join();
        EXPECT_TRUE(done) << c.name;
        // A wait that ran into its limit leaves the count as it was, which is how a sender can
        // tell the two apart.
        EXPECT_EQ(m.changes() != seen, c.expect_woken) << c.name;
        EXPECT_EQ(m.ended(), std::string(c.name) == "ended") << c.name;
    }

    // A change the waiter has not seen yet ends its wait at once.
    MediaSession m("k");
    const auto seen = m.changes();
    m.append_video({unit(0x65)});
    asio::io_context io;
    bool done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        co_await m.wait_change(seen, 60s);
        done = true;
    }, asio::detached);
    // Shorter than the 60 s limit, so done can be true only if the wait ended early. All runs on
    // this thread, hence the plain bool.
    io.run_for(10s);
    EXPECT_TRUE(done);
}

}  // namespace session_test
