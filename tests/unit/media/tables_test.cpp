/*
 * Exercises the per-session media tables: the id checks that build their keys, the bounded video
 * and audio queues, and the shared tables that hold them. Test video units are built from a single
 * header byte, since that byte's low five bits decide where a queue may start or resume. Packets
 * go in through append and come out through take_all or take_one, while size and appended tell
 * what was kept and what was ever offered. The last test uses tables reached through global
 * accessors, so it erases its key when done.
 */
#include "media/tables.h"

#include <gtest/gtest.h>

namespace tables_test {

using namespace zeri::media;

// The header overwrites the first byte, so size must be at least 1; a unit without data is made as
// NaluPacket{} instead.
NaluPacket unit(std::uint8_t header, std::uint64_t ts = 0, std::size_t size = 2) {
    NaluPacket u;
    u.data.assign(size, 0x11);
    u.data[0] = header;
    u.timestamp = ts;
    return u;
}

std::vector<std::uint8_t> types(const std::vector<NaluPacket>& units) {
    std::vector<std::uint8_t> out;
    // Masking with 0x1F leaves the unit type: 0x67 gives 7 (SPS), 0x65 gives 5 (IDR). An empty
    // unit counts as 0.
    for (const auto& u : units) out.push_back(u.data.empty() ? 0 : u.data[0] & 0x1F);
    return out;
}

TEST(Identifiers, TwentyDigitsEach) {
    EXPECT_TRUE(is_gb_id("34020000001320000001"));
    // Two of these have the right length of 20 and fail on their last byte alone, a letter and a
    // non-ASCII byte.
    for (const char* bad : {"3402000000132000000", "340200000013200000011", "3402000000132000000a", "../../etc/passwd00000",
                            "", "3402000000132000000\xD9"})
        EXPECT_FALSE(is_gb_id(bad)) << bad;
    EXPECT_EQ(session_key("34020000001320000001", "34020000001310000001"), "34020000001320000001_34020000001310000001");
    EXPECT_TRUE(is_session_key("34020000001320000001_34020000001310000001"));
    EXPECT_FALSE(is_session_key("34020000001320000001-34020000001310000001"));
    EXPECT_FALSE(is_session_key("34020000001320000001_3402000000131000000/"));
}

TEST(FirstTurn, DropsUpToTheSpsOfTheLastIdr) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> headers;
        std::size_t cut;
    };
    // In the first case the last IDR is at index 6 and the SPS before it at index 4, so four units
    // go. Without such an SPS the cut is 0.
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
        for (auto h : c.headers) units.push_back(h ? unit(h) : NaluPacket{});
        EXPECT_EQ(first_turn_cut(units), c.cut) << c.name;

        NaluQueue q;
        q.append(units);
        // Starts at 99 so that a cut of 0 proves take_all wrote the value.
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
    EXPECT_EQ(q.size(), 6u);
    q.append({unit(0x41)});  // overflow: everything goes, this slice too
    EXPECT_EQ(q.size(), 0u);
    q.append({unit(0x41), unit(0x41)});
    EXPECT_EQ(q.size(), 0u) << "no key picture yet";
    q.append({unit(0x06), unit(0x67), unit(0x68), unit(0x65), unit(0x41)});
    EXPECT_EQ(types(q.take_all(false)), (std::vector<std::uint8_t>{7, 8, 5, 1})) << "from the SPS in front of the IDR";
    // Dropped units count too: 4 + 2 + 1 + 2 + 5 = 14.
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
    // 6 + 6 bytes pass the bound of 10, though two units are far below 100.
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
    // Unlike the video queue, an overflowing audio queue drops the three waiting frames but keeps
    // the new one, with no wait for a key picture.
    q.append({{{5}, 102}});
    EXPECT_EQ(q.size(), 1u);
    EXPECT_EQ(q.take_one()->timestamp, 102u);
    EXPECT_FALSE(q.take_one());
    EXPECT_EQ(q.appended(), 5u);
}

TEST(SessionTables, ReplacedValuesLiveOnForTheirHolders) {
    const std::string key = "34020000001320000011_34020000001310000011";
    auto first = std::make_shared<NaluQueue>(key);
    VIDEO_NALU_DATA().insert(key, first);
    auto held = VIDEO_NALU_DATA().find(key);
    VIDEO_NALU_DATA().insert(key, std::make_shared<NaluQueue>(key));
    // Goes to the replaced queue, which held and first still share.
    held->append({unit(0x65)});
    EXPECT_EQ(VIDEO_NALU_DATA().find(key)->size(), 0u) << "a new session's queue is its own";
    EXPECT_EQ(first->size(), 1u);

    auto made = AUDIO_CODEC_INFO().find_or_insert(key, [] { return std::make_shared<Locked<AudioInfo>>(); });
    // The same pointer comes back, so the second factory's object never replaces the stored one.
    EXPECT_EQ(AUDIO_CODEC_INFO().find_or_insert(key, [] { return std::make_shared<Locked<AudioInfo>>(); }), made);
    VIDEO_NALU_DATA().erase(key);
    AUDIO_CODEC_INFO().erase(key);
    EXPECT_FALSE(VIDEO_NALU_DATA().find(key));
}

}  // namespace tables_test
