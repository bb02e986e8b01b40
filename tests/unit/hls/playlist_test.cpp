// Playlist text, settings, session ids, links and the key rules of the video-on-demand server.
#include "hls/playlist.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <fcntl.h>

#include <filesystem>
#include <set>

#include "hls/key.h"
#include "hls/media.h"
#include "hls/names.h"
#include "hls/number_text.h"
#include "hls/validator.h"
#include "support/md5.h"
#include "support/mp4_boxes.h"
#include "support/process.h"

// Named, not anonymous: the test files are compiled in batches.
namespace playlist_test {

namespace hls = zeri::hls;

// Playlists are compared as exact text, line ends included: lines are separated by CRLF, and
// nothing follows #EXT-X-ENDLIST.
TEST(VodPlaylist, Text) {
    EXPECT_EQ(hls::make_playlist("", 3, 10000, {}, ""),
              "#EXTM3U\r\n#EXT-X-VERSION:3\r\n#EXT-X-TARGETDURATION:10\r\n#EXT-X-MEDIA-SEQUENCE:0\r\n#EXT-X-ENDLIST");
    // 10999 ms counts as 10 whole seconds and the longest segment is 10 s, so the target is 10;
    // rounding the setting would give 11. The session id is repeated on each segment link.
    EXPECT_EQ(hls::make_playlist("S1", 7, 10999, {10.0f, 9.96f}, "https://k/x?a=\"b\""),
              "#EXTM3U\r\n#EXT-X-VERSION:7\r\n#EXT-X-TARGETDURATION:10\r\n#EXT-X-MEDIA-SEQUENCE:0\r\n"
              "#EXT-X-KEY:METHOD=AES-128,URI=\"https://k/x?a=\"b\"\"\r\n"
              "#EXTINF:10,\r\nmedia_0.ts?sid=S1\r\n#EXTINF:9.96,\r\nmedia_1.ts?sid=S1\r\n#EXT-X-ENDLIST");
    // The target covers the longest segment, rounded, and is never 0.
    const std::pair<std::vector<float>, std::uint32_t> targets[] = {
        {{}, 1}, {{0.4f}, 1}, {{12.4f}, 12}, {{12.5f}, 13}, {{3.0f, 2.0f}, 3}};
    for (const auto& [segments, target] : targets) {
        // 999 ms is 0 whole seconds, so the target has to come from the segments. 12.5 rounds up
        // to 13, while 0.4 rounds down to 0 and is raised to 1, as is the empty list.
        const auto text = hls::make_playlist("", 3, 999, segments, "");
        EXPECT_NE(text.find("#EXT-X-TARGETDURATION:" + std::to_string(target) + "\r\n"), std::string::npos) << text;
    }
    // With an empty session id the link ends at the file name, without a ?sid= part.
    EXPECT_NE(hls::make_playlist("", 3, 4000, {5.5f}, "").find("media_0.ts\r\n"), std::string::npos);
}

TEST(VodPlaylist, NumbersShortestWithoutExponent) {
    // The text is the shortest that reads back as the same float. Widening 0.1f to double before
    // printing would give 0.10000000149011612, so floats need a conversion of their own.
    const std::pair<float, const char*> floats[] = {{10.0f, "10"}, {9.96f, "9.96"}, {0.1f, "0.1"}, {1e-7f, "0.0000001"},
                                                    {1e10f, "10000000000"}, {0.0f, "0"}, {3.3333333f, "3.3333333"}};
    for (const auto& [v, text] : floats) EXPECT_EQ(hls::number_text(v), text);
    const std::pair<double, const char*> doubles[] = {{10.0, "10"}, {10.04, "10.04"}, {20.5, "20.5"}, {0.001, "0.001"}};
    for (const auto& [v, text] : doubles) EXPECT_EQ(hls::number_text(v), text);
}

TEST(VodPlaylist, SettingsByKey) {
    struct Case {
        const char* doc;
        std::uint32_t duration;
        std::uint8_t version;
    };
    // A value of the wrong JSON type, a negative one or an hls entry that is no object leaves the
    // defaults, 10000 and 3; 7.0 is refused as well, being a double to the parser. An integer too
    // large is cut to its low bits instead: 4294967297 is 2^32 + 1 and becomes 1.
    const Case cases[] = {
        {R"({})", 10000, 3},
        {R"({"hls":{"segment_duration":4000,"version":7}})", 4000, 7},
        {R"({"hls":{"segment_duration":"4000","version":"7"}})", 10000, 3},
        {R"({"hls":{"segment_duration":-1,"version":-1}})", 10000, 3},
        {R"({"hls":{"segment_duration":4294967297,"version":259}})", 1, 3},
        {R"({"hls":{"segment_duration":2.5,"version":7.0}})", 10000, 3},
        {R"({"hls":[]})", 10000, 3},
    };
    for (const auto& c : cases) {
        const auto s = hls::playlist_settings(boost::json::parse(c.doc));
        EXPECT_EQ(s.segment_duration, c.duration) << c.doc;
        EXPECT_EQ(s.version, c.version) << c.doc;
    }
    // The ts settings are read from their own object and don't depend on an hls object being
    // there.
    const auto ts = hls::playlist_settings(boost::json::parse(R"({"ts":{"max_count_detect_packet":5,"skip_packet_pace":6}})"));
    EXPECT_EQ(ts.max_count_detect_packet, 5u);
    EXPECT_EQ(ts.skip_packet_pace, 6u);
}

TEST(VodPlaylist, FilesWithoutSegmentsGiveAnEmptyIndex) {
    namespace box = zeri::test::mp4;
    auto no_sync = box::simple_track("vide", 50, 5, 100, 1000, 512, 0);
    // In an MP4 a missing stss box means that every sample is a sync sample; an empty one means
    // that none is, which leaves no place to start a segment.
    no_sync.stss.emplace();  // the box is there, with no entries
    const struct Case {
        const char* name;
        std::string extension;
        std::string bytes;
    } cases[] = {
        {"other extensions", "mov", "x"},
        {"an MP4 whose sync-sample table is empty", "mp4", box::mp4_file(box::moov({box::trak(no_sync)}), std::string(100, 'x'))},
    };
    zeri::test::TempDir tmp;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string(c.name) + "." + c.extension;
        tmp.write(name, c.bytes);
        auto file = zeri::file_format::MediaFile::open(tmp.path() / name);
        ASSERT_TRUE(file);
        // The file is moved in, so its path and extension travel as separate arguments. Having no
        // segments counts as success with an empty list, which is why the result is checked for an
        // error before it is checked for emptiness.
        auto index = hls::make_segment(std::move(*file), (tmp.path() / name).string(), c.extension, 10000, 20000, 2000);
        ASSERT_TRUE(index) << index.error();
        EXPECT_TRUE(index->empty());
    }
}

TEST(VodSession, IdsAreLongRandomAndAlphanumeric) {
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        auto id = hls::generate_session_id();
        ASSERT_EQ(id.size(), 22u);
        // The cast matters: std::isalnum is undefined for a negative char other than EOF.
        for (char c : id) ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << id;
        seen.insert(std::move(id));
    }
    // The set drops duplicates, so a single repeated id would leave fewer than 2000 entries.
    EXPECT_EQ(seen.size(), 2000u);
}

TEST(VodSegment, NumberAndSessionOfTheRequest) {
    // The number has to fit 16 bits, so 65535 passes and 65536 gives nothing. A leading plus and a
    // doubled prefix and suffix are accepted; a minus, a missing number, trailing letters or
    // another character in place of the dot are not.
    const std::pair<const char*, std::optional<std::uint16_t>> numbers[] = {
        {"media_0.ts", 0},       {"media_65535.ts", 65535}, {"media_65536.ts", std::nullopt},
        {"media_+7.ts", 7},      {"media_-1.ts", std::nullopt}, {"media_media_3.ts.ts", 3},
        {"media_3xts", std::nullopt}, {"media_.ts", std::nullopt}, {"media_1a.ts", std::nullopt},
    };
    for (const auto& [name, n] : numbers) EXPECT_EQ(hls::segment_number(name), n) << name;
    // The first sid parameter decides, even when it is empty: a=1&sid=&sid=x gives an empty id,
    // not x. The name has to match in full, so xsid is no match.
    const std::pair<const char*, const char*> sids[] = {
        {"sid=x", "x"}, {"a=1&sid=&sid=x", ""}, {"a=1&sid=x&sid=y", "x"}, {"sid=sid=z", "z"}, {"xsid=1", ""}, {"", ""}};
    for (const auto& [query, sid] : sids) EXPECT_EQ(hls::session_id_of(query), sid) << query;
}

// ---- signed links ----

struct TokenCase {
    const char* name;
    std::string key;
    std::string expiry;        // the expiry sent
    std::string digest_over;   // the expiry the client hashed
    // check_token is asked about movies/a.mp4 in each row, so a different path here stands for a
    // link signed for another file.
    std::string path;          // the path the client hashed
    bool upper = false;        // token in upper-case digits
    bool ok;
};

TEST(VodToken, TableAgainstAnIndependentDigest) {
    using namespace std::chrono;
    // The clock is passed in, not read, so the limits can be tested to the second. The expiry is
    // Unix time in hexadecimal seconds.
    const auto now = system_clock::time_point(seconds(0x65000000));
    // 0xe10 is 3600, so the future expiry lies one hour ahead, and the past one is a single second
    // before now.
    const std::string future = "65000e10", now_hex = "65000000", past = "64ffffff";
    // The expiry is lowered before it is hashed, so a client that hashes upper-case digits gets
    // another digest and is refused. The last two rows carry a digest that matches their own input
    // and still fail: the expiry must be hexadecimal and the shared key must not be empty.
    const TokenCase cases[] = {
        {"valid", "k3y", future, future, "movies/a.mp4", false, true},
        {"expires this second", "k3y", now_hex, now_hex, "movies/a.mp4", false, true},
        {"one second late", "k3y", past, past, "movies/a.mp4", false, false},
        {"upper-case expiry hashed lower", "k3y", "65000E10", "65000e10", "movies/a.mp4", false, true},
        {"upper-case expiry hashed as sent", "k3y", "65000E10", "65000E10", "movies/a.mp4", false, false},
        {"upper-case token", "k3y", future, future, "movies/a.mp4", true, false},
        {"other file", "k3y", future, future, "movies/b.mp4", false, false},
        {"non-hexadecimal expiry", "k3y", "zz", "zz", "movies/a.mp4", false, false},
        {"empty shared key", "", future, future, "movies/a.mp4", false, false},
    };
    for (const auto& c : cases) {
        // The order of the parts is the contract with whoever signs links: shared key, the first
        // argument of check_token, path, expiry, with no separators.
        std::string token = zeri::test::md5_hex(c.key + "vod" + c.path + c.digest_over);
        if (c.upper)
            for (char& ch : token) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        const std::string query = "dararExpiredTime=" + c.expiry + "&dararSecurityToken=" + token;
        EXPECT_EQ(hls::check_token("vod", "movies/a.mp4", c.key, query, now), c.ok) << c.name;
    }
    const std::string good = zeri::test::md5_hex("k3yvodmovies/a.mp4" + future);
    // A repeated parameter takes its last value here, unlike the session id, where the first one
    // counts. Both parameters are required, and an empty expiry fails even beside a well-formed
    // token.
    const std::pair<std::string, bool> queries[] = {
        {"dararExpiredTime=" + future + "&dararSecurityToken=" + good, true},
        {"dararSecurityToken=bad&dararExpiredTime=" + future + "&dararSecurityToken=" + good, true},  // the later counts
        {"dararSecurityToken=" + good + "&dararExpiredTime=" + future + "&dararSecurityToken=bad", false},
        {"dararExpiredTime=dararExpiredTime=" + future + "&dararSecurityToken=" + good, true},
        {"dararSecurityToken=" + good, false},
        {"dararExpiredTime=&dararSecurityToken=" + good, false},
        {"", false},
    };
    for (const auto& [query, ok] : queries) EXPECT_EQ(hls::check_token("vod", "movies/a.mp4", "k3y", query, now), ok) << query;
}

// ---- encryption ----

std::string decrypt(const std::string& data, const std::array<std::uint8_t, 16>& key, const std::array<std::uint8_t, 16>& iv) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // EVP_DecryptUpdate may write up to one block more than its input, hence the 16 spare bytes.
    std::string out(data.size() + 16, '\0');
    int a = 0, b = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data());
    EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &a,
                      reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    // The final call checks and strips the padding and writes what is left behind the first a
    // bytes; a + b is then the length of the plain text.
    const bool ok = EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + a, &b) == 1;
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<std::size_t>(a + b));
    // The marker differs from each body the tests compare with, so bad padding shows up as a
    // failed comparison.
    return ok ? out : std::string("<bad padding>");
}

TEST(VodAes, KeyIvAndPadding) {
    const auto key = hls::key_bytes("000102030405060708090A0B0C0D0e0fFFFFFFFF");  // 40 characters: 32 count
    ASSERT_TRUE(key);
    EXPECT_EQ((*key)[10], 0x0a);
    EXPECT_EQ((*key)[15], 0x0f);
    // 31 digits are one short of a 16-byte key; the next text has the full length but holds a g.
    EXPECT_FALSE(hls::key_bytes("000102030405060708090a0b0c0d0e0"));
    EXPECT_FALSE(hls::key_bytes("0001020304050607g8090a0b0c0d0e0f"));
    // The segment number fills the IV from the right, high byte first. HLS players derive the same
    // IV from the media sequence number when the key line names none, as in the playlist text
    // above.
    const auto iv = hls::segment_iv(3);
    EXPECT_EQ(iv, (std::array<std::uint8_t, 16>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3}));
    EXPECT_EQ(hls::segment_iv(0x1234)[14], 0x12);

    for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 3760u}) {
        std::string body(size, '\0');
        for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>(i * 7);
        auto sealed = hls::aes128_cbc_encrypt(body, *key, iv);
        ASSERT_TRUE(sealed);
        // Padding adds 1 to 16 bytes, so a full last block is followed by a whole block of
        // padding: 15 bytes become 16, and 16 become 32.
        EXPECT_EQ(sealed->size(), (size / 16 + 1) * 16) << size;
        EXPECT_EQ(decrypt(*sealed, *key, iv), body) << size;
        // In place, from a string with no room to spare: the same bytes.
        std::string in_place = body;
        // Without spare capacity the call has to grow the string for the padding, which may move
        // the buffer it is encrypting.
        in_place.shrink_to_fit();
        ASSERT_TRUE(hls::aes128_cbc_encrypt_in_place(in_place, *key, iv));
        EXPECT_EQ(in_place, *sealed) << size;
    }
}

// Encrypted while it goes out, block by block, in pieces of any size: the same bytes as the whole
// body encrypted at once; a file that turns out shorter ends the body early.
TEST(VodAes, SealedAsItGoesMatchesTheWholeBody) {
    const auto key = hls::key_bytes("00112233445566778899aabbccddeeff");
    ASSERT_TRUE(key);
    const auto iv = hls::segment_iv(7);
    zeri::test::TempDir dir;
    std::string data(1u << 20, '\0');
    // i * 13 alone repeats every 256 bytes; the second term shifts the pattern every 4093 bytes,
    // so a block read from the wrong offset is noticed.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + i / 4093);
    dir.write("a.ts", data);
    auto open = [&] {
        const int fd = ::open((dir.path() / "a.ts").c_str(), O_RDONLY | O_CLOEXEC);
        // An ASSERT would not compile here, because it returns without a value and this lambda
        // returns one.
        EXPECT_GE(fd, 0);
        return std::make_shared<const zeri::net::OpenFile>(fd);
    };
    // 376 bytes are two TS packets, the size of the PAT and PMT put before a segment. They are no
    // multiple of 16, so one cipher block spans the end of the head and the start of the file
    // range.
    const std::string head(376, 'H');
    struct Case {
        std::string head;
        std::uint64_t offset, length;
        std::size_t piece;
    };
    const Case cases[] = {
        {head, 188, 0, 4096},                 // the head alone
        {"", 0, 0, 16},                       // nothing: one block of padding
        {"", 5, 15, 1},                       // under one block, byte by byte
        {head, 1000, 128 * 1024, 7},          // around the size of one block of the reader
        {head, 1000, 128 * 1024 - 376, 16384},  // head and file fill one block exactly
        {head, 188, (1u << 20) - 188, 1u << 20},  // the whole rest of the file
        {"", 3, 300000, 65536},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " bytes in pieces of " + std::to_string(c.piece));
        auto source = hls::sealed_source(c.head, open(), c.offset, c.length, *key, iv);
        ASSERT_TRUE(source) << source.error();
        const auto whole = hls::aes128_cbc_encrypt(c.head + data.substr(c.offset, c.length), *key, iv);
        ASSERT_TRUE(whole);
        // The size is known before anything is read and includes the padding: the head alone, 376
        // bytes, gives 384.
        ASSERT_EQ((*source)->size(), whole->size());
        std::string got;
        while (got.size() < whole->size()) {
            const auto piece = (*source)->next(std::min<std::size_t>(c.piece, whole->size() - got.size()));
            // An empty piece before the promised size would keep this loop running forever, so it
            // ends the test.
            ASSERT_FALSE(piece.empty()) << got.size();
            ASSERT_LE(piece.size(), c.piece);
            got.append(piece.data(), piece.size());
        }
        EXPECT_TRUE(got == *whole);
    }
    // The file shrinks after the size was promised: the body stops, it is never filled up.
    auto source = hls::sealed_source(head, open(), 0, 600000, *key, iv);
    ASSERT_TRUE(source);
    // The source has already fixed its size from 600000 bytes of file, and its open descriptor
    // sees the truncation.
    std::filesystem::resize_file(dir.path() / "a.ts", 200000);
    std::size_t got = 0;
    for (;;) {
        const auto piece = (*source)->next(1u << 20);
        if (piece.empty()) break;
        got += piece.size();
    }
    // Head and remaining file make 200376 bytes, which padding would bring to 200384. Staying
    // below the unpadded sum shows that the cut body wasn't closed as if it were complete.
    EXPECT_LT(got, 200000u + head.size());
}

}  // namespace playlist_test
