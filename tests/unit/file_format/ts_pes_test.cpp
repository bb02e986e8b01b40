/*
 * Checks how the PES parser reads a single transport packet that starts a PES: time stamps, stream
 * id, length field and the data behind the header. Fixtures build the packet bytes, `to_packet`
 * turns them into the fixed-size packet that `parse_from` takes, and `data_after` works out the
 * expected data from the same bytes. One group of cases must parse, with and without adaptation
 * fields; another must be refused, and the shortest header that still fits marks the border
 * between them.
 */
#include "file_format/ts/pes.h"

#include <gtest/gtest.h>

#include <cstring>

#include "support/ts_fixtures.h"

// Named, not anonymous: the test files are compiled in batches.
namespace ts_pes_test {

namespace fx = zeri::test::ts;
using zeri::file_format::ts::Packet;
using zeri::file_format::ts::parse_from;
using zeri::file_format::ts::PesPacket;

Packet to_packet(const std::string& bytes) {
    // Zeroed first, so input shorter than a packet ends in zeros; longer input is cut at the
    // packet's size.
    Packet p{};
    std::memcpy(p.data(), bytes.data(), std::min(bytes.size(), p.size()));
    return p;
}

std::vector<std::uint8_t> to_vector(std::string_view s) { return {s.begin(), s.end()}; }

// What a start packet carrying `header` + `data` gives, `data` followed by the packet's padding.
std::vector<std::uint8_t> data_after(std::size_t start, const std::string& header, const std::string& packet) {
    // `start` is where the payload begins in the packet. Only that and the header are skipped, so
    // any fill behind the data is expected in the result as well.
    return to_vector(std::string_view(packet).substr(start + header.size()));
}

TEST(PesParse, TimeStampsAndData) {
    constexpr std::uint64_t kMax = (std::uint64_t{1} << 33) - 1;
    struct Case {
        const char* what;
        std::string header;
        // No value means no adaptation field at all; 0 means a field whose length byte is 0, which
        // still moves the header by one byte.
        std::optional<std::uint8_t> adaptation;
        std::uint64_t pts, dts;
    } cases[] = {
        {"PTS only: DTS is the PTS", fx::pes_header(0xE0, 900000), {}, 900000, 900000},
        {"PTS and DTS", fx::pes_header(0xE0, 903600, 900000, 0x1234), {}, 903600, 900000},
        {"33-bit time stamps", fx::pes_header(0xC0, kMax, kMax - 1), {}, kMax, kMax - 1},
        {"no time stamp", fx::pes_header(0xE0, std::nullopt), {}, 0, 0},
        {"an adaptation field of 7 bytes: the header at byte 12", fx::pes_header(0xE0, 3600), 7, 3600, 3600},
        {"an empty adaptation field", fx::pes_header(0xC0, 1), 0, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bytes = fx::packet(fx::kVideoPid, true, c.header + "ES", c.adaptation);
        const auto pes = parse_from(to_packet(bytes));
        ASSERT_TRUE(pes);
        EXPECT_EQ(pes->pts, c.pts);
        EXPECT_EQ(pes->dts, c.dts);
        EXPECT_EQ(pes->stream_id, static_cast<std::uint8_t>(c.header[3]));
        // Going through an unsigned byte keeps values from 0x80 up from being sign-extended into
        // the higher bits.
        EXPECT_EQ(pes->packet_length, (std::uint8_t(c.header[4]) << 8) | std::uint8_t(c.header[5]));
        // Four header bytes, then a length byte and the field it counts: a field of 7 puts the
        // header at 12, an empty one at 5, none at 4.
        const std::size_t start = c.adaptation ? 5 + *c.adaptation : 4;
        EXPECT_EQ(pes->data, data_after(start, c.header, bytes));
        // Pins the start of the data without relying on `data_after`, which finds it by the same
        // sum as above.
        EXPECT_EQ(std::string(pes->data.begin(), pes->data.begin() + 2), "ES");
    }
}

TEST(PesParse, FlagsOfOneMeanNoTimeStamp) {
    std::string header = fx::pes_header(0xE0, 900000);
    header[7] = 0x40;  // PTS_DTS_flags 01, forbidden
    const auto pes = parse_from(to_packet(fx::packet(fx::kVideoPid, true, header)));
    ASSERT_TRUE(pes);
    EXPECT_EQ(pes->pts, 0u);
    EXPECT_EQ(pes->dts, 0u);
    // The PTS bytes are skipped as part of the header although they are not read, so they must not
    // turn up in the data.
    EXPECT_EQ(pes->data.size(), 188u - 4 - header.size());  // the header length byte still counts
}

TEST(PesParse, PacketsWithoutAUsablePes) {
    // Takes the header by value, so each case changes one byte of its own copy and `good` stays
    // intact.
    auto with = [](std::string header, std::size_t at, char value) {
        header[at] = value;
        return header;
    };
    const std::string good = fx::pes_header(0xE0, 3600, 0);
    // Offsets into the header: 2 ends the start code, 3 is the stream id, 6 has the scrambling
    // bits, 8 the header length. 0xB0 = 176 with the 9 fixed bytes exceeds the 184 available. The
    // cut-short cases set the header length to 0, so that only the missing time stamp bytes can
    // make them fail. An adaptation length of 0xB7 = 183 ends exactly at byte 188 and leaves no
    // payload.
    struct Case {
        const char* what;
        std::string packet;
    } cases[] = {
        {"adaptation field only", fx::raw_packet(fx::kVideoPid, true, 2, good)},
        {"another stream id", fx::packet(fx::kVideoPid, true, with(good, 3, '\xe1'))},
        {"private stream", fx::packet(fx::kVideoPid, true, with(good, 3, '\xbd'))},
        {"no start code", fx::packet(fx::kVideoPid, true, with(good, 2, '\x02'))},
        {"scrambled", fx::packet(fx::kVideoPid, true, with(good, 6, '\x90'))},
        {"header length past the packet", fx::packet(fx::kVideoPid, true, with(good, 8, '\xb0'))},
        // Adaptation fields that leave too little: 8 bytes, 13 with a PTS, 18 with a DTS.
        {"8 bytes of payload", fx::packet(fx::kVideoPid, true, good.substr(0, 8), 175)},
        {"a PTS cut short", fx::packet(fx::kVideoPid, true, with(fx::pes_header(0xE0, 1).substr(0, 13), 8, 0), 170)},
        {"a DTS cut short", fx::packet(fx::kVideoPid, true, with(good.substr(0, 18), 8, 0), 165)},
        {"adaptation field to the end", fx::raw_packet(fx::kVideoPid, true, 3, std::string(1, '\xb7'))},
        {"adaptation field past the end", fx::raw_packet(fx::kVideoPid, true, 3, std::string(1, '\xff'))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(parse_from(to_packet(c.packet)));
    }
    // Reserved adaptation_field_control 0 reads like a payload-only packet.
    const auto reserved = parse_from(to_packet(fx::raw_packet(fx::kVideoPid, true, 0, good)));
    ASSERT_TRUE(reserved);
    // The PTS shows that the header was read from byte 4, with no adaptation field assumed.
    EXPECT_EQ(reserved->pts, 3600u);
    // The shortest headers that fit are read.
    const auto just = parse_from(to_packet(fx::packet(fx::kVideoPid, true, good, 164)));
    ASSERT_TRUE(just);
    EXPECT_EQ(just->dts, 0u);
    // 5 + 164 + 19 header bytes make 188: the packet ends with the DTS, and having no data is not
    // an error.
    EXPECT_TRUE(just->data.empty());
}

}  // namespace ts_pes_test
