// The file publishers run by the scheduler against a small RTMP server: what goes on the wire,
// how a push ends, and that the channel is held while it runs and free once it has returned.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <regex>

#include "../logger/log_fixture.h"
#include "logger/log.h"
#include "support/fake_rtmp_server.h"
#include "support/mp4_boxes.h"
#include "support/mp4_fixtures.h"
#include "support/orvane_fixture.h"
#include "support/process.h"
#include "support/ts_fixtures.h"
#include "file_format/file.h"
#include "vlive/file_publisher.h"
#include "vlive/mp4_publisher.h"
#include "net/blocking.h"
#include "vlive/registry.h"

namespace publisher_run_test {

namespace fs = std::filesystem;
using namespace zeri::vlive;
using namespace zeri::test;
using namespace std::chrono_literals;
using zeri::logger::testing::LogDirTest;
using zeri::rtmp::Message;

class PublisherRun : public LogDirTest {
protected:
    void SetUp() override {
        LogDirTest::SetUp();
        zeri::logger::init_log("info", logs());
        VLIVE_PLAN_LIST().clear();
        VLIVE_CHANNEL_STATUS_LIST().clear();
    }
    void TearDown() override {
        VLIVE_PLAN_LIST().clear();
        VLIVE_CHANNEL_STATUS_LIST().clear();
        LogDirTest::TearDown();
    }

    // One plan of channel live/ch, due now, ending `seconds` from now; one scheduler pass, run
    // until every publisher it started has returned. The seconds it took.
    double run_plan(const fs::path& dir, std::vector<std::string> files, std::uint16_t port, std::uint64_t seconds,
                    bool loop = false) {
        const std::uint64_t now = unix_seconds();
        VLIVE_PLAN_LIST().insert("live/ch", {VPlan{"p1", now - 10, now + seconds, dir.string(), std::move(files), loop,
                                                   std::nullopt}});
        const RtmpTarget target{"127.0.0.1", port, 1000, 100};
        const auto began = std::chrono::steady_clock::now();
        tick(now, target, file_publishers(), io_.get_executor());
        EXPECT_TRUE(VLIVE_CHANNEL_STATUS_LIST().contains("live/ch")) << "held from the start";
        io_.run();
        EXPECT_FALSE(VLIVE_CHANNEL_STATUS_LIST().contains("live/ch")) << "free once the publisher returned";
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    }

    boost::asio::io_context io_;
};

// What the server received after the publish: metadata, headers, media.
struct Received {
    std::vector<Message> messages;
    std::atomic<bool> closed{false};  // read while the publish runs
    std::atomic<std::size_t> video{0}, audio{0};  // counted as they come, for a test that waits on them
};

// Reads until the publisher closes; the limit is only for one that never does (a pause between
// messages can be long on a busy machine).
FakeRtmpServer::Script record_into(Received& out) {
    return [&out](FakeRtmpPeer& peer) {
        if (!peer.serve_until_publish()) return;
        while (auto m = peer.next_message(60s)) {
            if (m->type == 9) ++out.video;
            if (m->type == 8) ++out.audio;
            out.messages.push_back(std::move(*m));
        }
        out.closed = peer.wait_closed(60s);
    };
}

// How often `text` comes in `log`.
std::size_t count_in(const std::string& log, std::string_view text) {
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
}

// The media messages of one kind (8 audio, 9 video) with their bodies' first two bytes.
std::vector<const Message*> of_type(const Received& r, std::uint8_t type) {
    std::vector<const Message*> out;
    for (const auto& m : r.messages)
        if (m.type == type) out.push_back(&m);
    return out;
}

void expect_stream(const Received& r, std::size_t min_video, std::size_t min_audio) {
    ASSERT_FALSE(r.messages.empty());
    EXPECT_EQ(r.messages.front().type, 18) << "@setDataFrame first";
    const auto video = of_type(r, 9);
    const auto audio = of_type(r, 8);
    ASSERT_GT(video.size(), min_video);
    ASSERT_GT(audio.size(), min_audio);
    EXPECT_EQ(video.front()->body.at(1), 0x00) << "AVC sequence header before any picture";
    EXPECT_EQ(audio.front()->body.at(1), 0x00) << "AAC sequence header before any frame";
    EXPECT_EQ(video.at(1)->body.at(0), 0x17) << "the first picture is a key frame";
    for (const auto* list : {&video, &audio})
        for (std::size_t i = 2; i < list->size(); ++i)
            EXPECT_GE((*list)[i]->timestamp, (*list)[i - 1]->timestamp) << "timestamps never fall, at " << i;
    // Audio and video go out in the order of their times, so that neither runs behind the clock
    // while the other is paced.
    std::uint32_t latest = 0;
    std::size_t behind = 0;
    for (const auto& m : r.messages) {
        if (m.type != 8 && m.type != 9) continue;
        if (m.timestamp < latest) ++behind;
        latest = std::max(latest, m.timestamp);
    }
    EXPECT_EQ(behind, 0u) << "media messages sent after a later one";
}

TEST_F(PublisherRun, TsListPlaysOnceThenHoldsTheChannelToTheEnd) {
    const fs::path file = ts::ffmpeg_ts(ts::Media::VideoAudio);  // 2 s, 10 fps
    Received got;
    FakeRtmpServer server(record_into(got));
    // The plan outlasts the 4 s of media by far, so that the media ends first however slowly the
    // publish gets going.
    const double took = run_plan(file.parent_path(), {file.filename().string(), file.filename().string()}, server.port(), 12);
    ASSERT_TRUE(server.wait_done());
    expect_stream(got, 38, 40);
    EXPECT_TRUE(got.closed) << "the publish ends when the media does";
    const auto video = of_type(got, 9);
    // Two files back to back: about 4 s of timestamps, paced by the clock.
    EXPECT_NEAR(video.back()->timestamp, 3900, 250);
    // A picture's message holds its slices only (the file's key frames carry SPS, PPS and SEI
    // in band): parameter sets travel in the sequence header.
    for (std::size_t i = 1; i < video.size(); ++i) {
        const auto& body = video[i]->body;
        for (std::size_t at = 5; at + 4 <= body.size();) {
            const std::size_t n = std::size_t{body[at]} << 24 | std::size_t{body[at + 1]} << 16 |
                                  std::size_t{body[at + 2]} << 8 | body[at + 3];
            ASSERT_LE(at + 4 + n, body.size()) << "message " << i;
            const unsigned type = body[at + 4] & 0x1F;
            EXPECT_TRUE(type >= 1 && type <= 5) << "NAL unit of type " << type << " in message " << i;
            at += 4 + n;
        }
    }
    EXPECT_GE(took, 11.0) << "the channel stays held until the plan's end";
    const auto log = access();
    EXPECT_NE(log.find("INFO - zeri::rtmp::ts_file_client - success get meta data of ts file"), std::string::npos) << log;
    EXPECT_NE(log.find("send_rtmp_chunk over"), std::string::npos) << log;
}

TEST_F(PublisherRun, Mp4CarriesCompositionTimesAndStopsWhenItsPlanGoes) {
    const fs::path file = mp4_fixture(Mp4Fixture::BFrames);
    Received got;
    FakeRtmpServer server(record_into(got));
    // The plan loops for a minute; it goes from the list once more than enough media came,
    // however long that took.
    constexpr std::uint64_t kPlanSeconds = 60;
    std::chrono::steady_clock::time_point removed;
    std::thread remover([&] {
        EXPECT_TRUE(eventually([&] { return got.video > 20 && got.audio > 20; }));
        removed = std::chrono::steady_clock::now();
        VLIVE_PLAN_LIST().remove("live/ch");
    });
    run_plan(file.parent_path(), {file.filename().string()}, server.port(), kPlanSeconds, true);
    const auto returned = std::chrono::steady_clock::now();
    remover.join();
    ASSERT_TRUE(server.wait_done());
    EXPECT_LT(returned - removed, std::chrono::seconds(kPlanSeconds) / 3) << "stops when its plan goes, not at its end";
    expect_stream(got, 20, 20);
    bool composition = false;
    for (const auto* m : of_type(got, 9))
        composition = composition || (m->body.at(1) == 1 && (m->body.at(2) | m->body.at(3) | m->body.at(4)) != 0);
    EXPECT_TRUE(composition) << "B-frames carry their composition time";
    EXPECT_NE(access().find("stop the broadcast plan due to the plan is not exist"), std::string::npos) << access();
}

TEST_F(PublisherRun, EndsWithoutMediaWhenTheEngineDoesNotTakeThePublish) {
    const fs::path file = ts::ffmpeg_ts(ts::Media::VideoAudio);
    Received got;
    FakeRtmpServer server([&](FakeRtmpPeer& peer) {
        peer.handshake();
        peer.close();
    });
    run_plan(file.parent_path(), {file.filename().string()}, server.port(), 60);
    ASSERT_TRUE(server.wait_done());
    EXPECT_EQ(access().find("begin send file"), std::string::npos) << "nothing sent: " << access();
}

TEST_F(PublisherRun, ALoopedListWithoutPicturesStopsAfterOnePass) {
    // Parameter sets enough for the stream description, but no slice to send.
    namespace fx = zeri::test::ts;
    const std::string sps = fx::make_sps({});
    const std::string es = std::string("\0\0\0\x01", 4) + sps + std::string("\0\0\0\x01\x68\xCE\x38\x80", 8);
    const fs::path dir = mp4_scratch_dir("no_pictures");
    fx::write_file(dir / "still.ts", fx::pat_packet() + fx::pmt_packet({{0x1B, fx::kVideoPid}}) + fx::video_start(0, fx::kVideoPid, es) +
                                         fx::video_start(3600, fx::kVideoPid, es));
    Received got;
    FakeRtmpServer server(record_into(got));
    const double took = run_plan(dir, {"still.ts", "still.ts"}, server.port(), 3, true);
    ASSERT_TRUE(server.wait_done());
    EXPECT_LT(took, 5.0);
    EXPECT_TRUE(of_type(got, 9).size() == 1) << "the sequence header alone";
    const auto log = access();
    EXPECT_NE(log.find("WARN - zeri::rtmp::ts_file_client - no media found in the files of the plan, the loop stops : p1"),
              std::string::npos)
        << log;
    // One pass over the two names, not one pass after another.
    EXPECT_EQ(count_in(log, "begin send file"), 2u);
}

TEST_F(PublisherRun, ConnectionAttemptsStopAtThePlansEnd) {
    const fs::path file = ts::ffmpeg_ts(ts::Media::VideoAudio);
    const double took = run_plan(file.parent_path(), {file.filename().string()}, free_tcp_port(), 2);
    EXPECT_LT(took, 4.0);
    EXPECT_NE(access().find("WARN - zeri::rtmp::ts_file_client - Failed to connect: 127.0.0.1:"), std::string::npos)
        << access();
}

TEST_F(PublisherRun, AnMp4WhoseSamplesLieOutsideTheFileIsRefusedBeforeConnecting) {
    // moov first, then the media cut short: the sample tables point past the end.
    const fs::path whole = mp4_fixture(Mp4Fixture::MoovFirst);
    const fs::path dir = mp4_scratch_dir("cut_mp4");
    const fs::path cut = dir / "cut.mp4";
    fs::copy_file(whole, cut, fs::copy_options::overwrite_existing);
    fs::resize_file(cut, fs::file_size(whole) / 2);
    run_plan(dir, {"cut.mp4"}, free_tcp_port(), 60);
    const auto log = error();
    EXPECT_NE(log.find("ERROR - zeri::rtmp::mp4_file_client - can not get the meta data from the file : " + cut.string() +
                       " : sample "),
              std::string::npos)
        << log;
    EXPECT_EQ(access().find("prepare send rtmp connect request"), std::string::npos);
}

// The plain fixture's bytes, and the same with its video entry renamed to one the reader refuses
// ("unknow codec fourcc").
std::pair<std::string, std::string> plain_and_relabelled() {
    namespace box = zeri::test::mp4;
    std::string whole;
    {
        std::ifstream in(mp4_fixture(Mp4Fixture::Plain), std::ios::binary);
        whole.assign(std::istreambuf_iterator<char>(in), {});
    }
    auto tree = box::parse_tree(whole);
    box::find_all(tree, "avc1").at(0)->type = "hvc1";
    return {whole, box::write_tree(tree)};
}

// A refused file is known by its identity (device, inode, size, modification time): while that
// stays, a later start takes the refusal it remembers and reads nothing of the file. The file here
// is made readable behind an unchanged identity, which only a read would find; once its time
// moves, it is read again and played.
TEST_F(PublisherRun, ARefusedFileIsNotReadAgainWhileItsIdentityStays) {
    const fs::path dir = mp4_scratch_dir("refused_unchanged");
    const fs::path file = dir / "a.mp4";
    const auto [whole, relabelled] = plain_and_relabelled();
    ASSERT_EQ(relabelled.size(), whole.size());
    std::ofstream(file, std::ios::binary) << relabelled;
    const auto refused_at = fs::last_write_time(file);
    const auto refusals = [&] {
        return count_in(error(), "can not get the meta data from the file : " + file.string() + " : unknow codec fourcc");
    };
    const auto connects = [&] { return count_in(access(), "prepare send rtmp connect request"); };
    run_plan(dir, {"a.mp4"}, free_tcp_port(), 60);
    EXPECT_EQ(refusals(), 1u);

    // Over the same inode, whose size stays, and back to the time it had.
    std::fstream(file, std::ios::binary | std::ios::in | std::ios::out) << whole;
    fs::last_write_time(file, refused_at);
    io_.restart();
    run_plan(dir, {"a.mp4"}, free_tcp_port(), 3);
    EXPECT_EQ(refusals(), 1u);
    EXPECT_EQ(connects(), 0u) << "the file was read again: " << access();

    fs::last_write_time(file, refused_at + 1s);
    io_.restart();
    run_plan(dir, {"a.mp4"}, free_tcp_port(), 3);
    EXPECT_EQ(refusals(), 1u);
    EXPECT_GT(connects(), 0u) << "a changed file is read: " << access();
}

// One start of the MP4 publisher on dir/a.mp4 for a plan already over: a file it takes gets as far
// as the connection, whose attempts stop at once.
void publish_once(boost::asio::io_context& io, const fs::path& dir) {
    Publication pub;
    pub.kind = PublisherKind::Mp4;
    pub.app_name = "live";
    pub.stream_name = "ch";
    pub.plan_id = "p1";
    pub.file_dir = dir.string();
    pub.files = {"a.mp4"};
    pub.end = unix_seconds() - 1;
    pub.target = {"127.0.0.1", 1, 1000, 100};
    boost::asio::co_spawn(io, publish_mp4(std::move(pub)), boost::asio::detached);
    io.restart();
    io.run();
}

// A regular file whose reads fail (a network attribute of the loopback device), or nothing.
std::optional<fs::path> unreadable_file() {
    for (const char* path : {"/sys/class/net/lo/speed", "/sys/class/net/lo/duplex"}) {
        std::error_code ec;
        if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) == 0) continue;
        auto file = zeri::file_format::MediaFile::open(path);
        std::uint8_t byte = 0;
        if (file && !file->read_some_at(0, std::span(&byte, 1))) return fs::path(path);
    }
    return std::nullopt;
}

// A failed read says nothing of the file: it is logged, and read again at the next pass, while
// its identity stays.
TEST_F(PublisherRun, AFailedReadIsTriedAgainAtTheNextPass) {
    const auto source = unreadable_file();
    if (!source) GTEST_SKIP() << "no regular file here whose reads fail";
    const fs::path dir = mp4_scratch_dir("unreadable");
    fs::create_symlink(*source, dir / "a.mp4");
    const std::string line = "ERROR - zeri::rtmp::mp4_file_client - can not get the meta data from the file : " +
                             (dir / "a.mp4").string() + " : ";
    for (int pass = 1; pass <= 3; ++pass) {
        publish_once(io_, dir);
        EXPECT_EQ(count_in(error(), line), static_cast<std::size_t>(pass)) << error();
    }
    EXPECT_NE(error().find(line + "can not read the file : "), std::string::npos) << error();
}

// The path names a valid file and a refused one by turns while the publisher starts again and
// again: a refusal is remembered for the file that was read, never for the one the path named
// before, so the valid file plays as soon as the turns stop with it in place.
TEST_F(PublisherRun, ARefusalIsRememberedOnlyForTheFileThatWasRead) {
    const auto [whole, refused] = plain_and_relabelled();
    const auto connects = [&] { return count_in(access(), "prepare send rtmp connect request"); };
    // Each round on a path of its own, as the refusals are remembered by path.
    for (int round = 0; round < 24; ++round) {
        SCOPED_TRACE(round);
        const fs::path dir = mp4_scratch_dir(fmt::format("turns_{}", round));
        std::ofstream(dir / "good", std::ios::binary) << whole;
        std::ofstream(dir / "bad", std::ios::binary) << refused;
        // Both stay linked under their own names, so their identities never change; the refused
        // one takes the path for a moment at a time.
        fs::create_hard_link(dir / "good", dir / "a.mp4");
        std::atomic<bool> stop{false};
        std::thread turns([&] {
            while (!stop) {
                fs::create_hard_link(dir / "bad", dir / "next_bad");
                fs::create_hard_link(dir / "good", dir / "next_good");
                fs::rename(dir / "next_bad", dir / "a.mp4");
                fs::rename(dir / "next_good", dir / "a.mp4");
            }
        });
        for (int pass = 0; pass < 100; ++pass) publish_once(io_, dir);
        stop = true;
        turns.join();
        const std::size_t before = connects();
        publish_once(io_, dir);
        EXPECT_EQ(connects(), before + 1) << "the valid file in place was not read: " << access();
    }
}

TEST_F(PublisherRun, AFifoAmongThePlansFilesIsRefusedAndHoldsNoOtherChannel) {
    const fs::path dir = mp4_scratch_dir("fifo");
    fs::copy_file(ts::ffmpeg_ts(ts::Media::VideoAudio), dir / "a.ts");
    const std::vector<fs::path> pipes = {dir / "pipe.mp4", dir / "pipe.ts"};
    for (const auto& pipe : pipes) ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0) << pipe;
    const std::uint64_t now = unix_seconds();
    auto plan = [&](std::vector<std::string> files) {
        return VPlan{"p1", now - 10, now + 4, dir.string(), std::move(files), false, std::nullopt};
    };
    VLIVE_PLAN_LIST().insert("live/mp4pipe", {plan({"pipe.mp4"})});
    VLIVE_PLAN_LIST().insert("live/tspipe", {plan({"pipe.ts"})});
    VLIVE_PLAN_LIST().insert("live/ch", {plan({"a.ts", "pipe.ts"})});

    // Should a publisher wait on a FIFO for its writer, this frees it, so that a failing run still
    // ends; a sound one never needs it.
    std::atomic<bool> done{false};
    std::atomic<int> freed{0};
    std::thread writer([&] {
        const auto rescue_at = std::chrono::steady_clock::now() + 8s;
        while (!done) {
            std::this_thread::sleep_for(50ms);
            if (std::chrono::steady_clock::now() < rescue_at) continue;
            for (const auto& pipe : pipes) {
                const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);  // succeeds only with a reader
                if (fd >= 0) {
                    ++freed;
                    ::close(fd);
                }
            }
        }
    });
    Received got;
    FakeRtmpServer server(record_into(got));
    const RtmpTarget target{"127.0.0.1", server.port(), 1000, 100};
    tick(now, target, file_publishers(), io_.get_executor());
    io_.run();
    ASSERT_TRUE(server.wait_done());

    // The refused plans have let go of their channels, so the next pass tries them again.
    VLIVE_PLAN_LIST().remove("live/ch");
    for (const char* key : {"live/mp4pipe", "live/tspipe"})
        EXPECT_FALSE(VLIVE_CHANNEL_STATUS_LIST().contains(key)) << key;
    io_.restart();
    tick(now, target, file_publishers(), io_.get_executor());
    io_.run();
    done = true;
    writer.join();

    EXPECT_EQ(freed, 0) << "a publisher waited for a writer on a FIFO";
    expect_stream(got, 18, 20);
    const auto log = access();
    const auto count = [&](const std::string& text) {
        std::size_t n = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("WARN - zeri::rtmp::mp4_file_client - file is not exist : " + pipes[0].string()), 2u) << log;
    // Once as the first file of its own plan on each pass, once as the second file of live/ch.
    EXPECT_EQ(count("WARN - zeri::rtmp::ts_file_client - file is not exist : " + pipes[1].string()), 3u) << log;
}

// Flips bits 31 and 32 (about 19.9 h) of the PTS, and of the DTS when there is one, of the n-th
// PES (from 0) on `pid`.
void flip_pes_time(const fs::path& file, std::uint16_t pid, int n) {
    auto bytes = ts::read_file(file);
    for (std::size_t at = 0; at + ts::kPacket <= bytes.size(); at += ts::kPacket) {
        auto* p = reinterpret_cast<std::uint8_t*>(bytes.data() + at);
        if (p[0] != 0x47 || !(p[1] & 0x40) || (((p[1] & 0x1F) << 8) | p[2]) != pid) continue;
        if (n-- > 0) continue;
        const std::size_t pes = 4 + ((p[3] & 0x20) ? 1 + p[4] : 0);
        ASSERT_EQ(p[pes + 2], 1) << "a PES begins";
        const std::uint8_t flags = p[pes + 7] >> 6;
        ASSERT_GE(flags, 2) << "it has a PTS";
        p[pes + 9] ^= 0x0C;
        if (flags == 3) p[pes + 14] ^= 0x0C;
        ts::write_file(file, bytes);
        return;
    }
    FAIL() << "no such PES";
}

TEST_F(PublisherRun, ATsTimestampThatJumpsHoursIsTakenOutAndTheChannelPlaysOn) {
    // The file holds 20 video PES and 6 audio PES: one about a second in.
    struct Case {
        const char* kind;
        std::uint16_t pid;
        int pes;
    };
    for (const auto& [kind, pid, pes] : {Case{"video", ts::kVideoPid, 10}, Case{"audio", ts::kAudioPid, 3}}) {
        SCOPED_TRACE(kind);
        const fs::path dir = mp4_scratch_dir(std::string("jump_") + kind);
        fs::copy_file(ts::ffmpeg_ts(ts::Media::VideoAudio), dir / "a.ts");  // 2 s
        flip_pes_time(dir / "a.ts", pid, pes);
        Received got;
        FakeRtmpServer server(record_into(got));
        const double took = run_plan(dir, {"a.ts"}, server.port(), 4);
        ASSERT_TRUE(server.wait_done());
        EXPECT_LT(took, 6.0);
        expect_stream(got, 18, 20);  // every picture and every AAC frame, in time order
        std::uint32_t previous = 0;
        std::uint32_t widest = 0;
        for (const auto& m : got.messages) {
            if (m.type != 8 && m.type != 9) continue;
            widest = std::max(widest, m.timestamp - previous);
            previous = m.timestamp;
        }
        EXPECT_LT(widest, 1000u) << "no gap of more than a frame or two";
        EXPECT_LT(previous, 2500u);
        const auto log = access();
        EXPECT_NE(log.find(fmt::format("WARN - zeri::rtmp::ts_file_client - the {} timestamp jumps by ", kind)),
                  std::string::npos)
            << log;
        VLIVE_PLAN_LIST().clear();
        io_.restart();
    }
}

// Starts of the file named `held` wait in their start, and then in the letting go of what they
// made, each until the test lets it go; the rest start as always.
class HeldStarts {
public:
    enum Gate { Start, LetGo };

    explicit HeldStarts(std::string held) : held_(std::move(held)) {}
    ~HeldStarts() {  // a failed test leaves no thread waiting
        let_go(Start);
        let_go(LetGo);
    }

    Mp4Starter starter() {
        return [this](const std::string& path) -> std::shared_ptr<const Mp4Start> {
            if (fs::path(path).filename() != held_) return start_mp4(path);
            wait_at(Start);
            auto made = start_mp4(path);
            if (!made) return made;
            // the last owner, wherever it lets go, waits here first
            return std::shared_ptr<const Mp4Start>(made.get(), [this, made](const Mp4Start*) mutable {
                wait_at(LetGo);
                made.reset();
            });
        };
    }
    bool wait_entered(Gate gate, int n) {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, 60s, [&] { return entered_[gate] >= n; });
    }
    void let_go(Gate gate) {
        std::lock_guard lock(mu_);
        open_[gate] = true;
        changed_.notify_all();
    }

private:
    void wait_at(Gate gate) {
        std::unique_lock lock(mu_);
        ++entered_[gate];
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_[gate]; });
    }

    std::string held_;
    std::mutex mu_;
    std::condition_variable changed_;
    int entered_[2] = {0, 0};
    bool open_[2] = {false, false};
};

// How many of this process's descriptors are open on `file`.
std::size_t open_on(const fs::path& file) {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_ec;
        if (fs::read_symlink(fd.path(), link_ec) == file) ++n;
    }
    return n;
}

// A channel's start reads its whole file and plans every sample, which takes seconds for a long
// one, and letting go of the plan takes a while too. Two channels on one file are held first in
// their starts, then in letting go of what those made, while a channel already playing goes on
// sending; the held channels go before their starts end, connect to nothing and free their
// channels at once; the playing one's stop closes its stream while the letting go is still held.
TEST_F(PublisherRun, AStartOrEndHeldUpHoldsUpNoOtherChannel) {
    const fs::path dir = mp4_scratch_dir("held_start");
    fs::copy_file(mp4_fixture(Mp4Fixture::BFrames), dir / "a.mp4");
    fs::create_hard_link(dir / "a.mp4", dir / "held.mp4");
    Received got;
    FakeRtmpServer server(record_into(got));
    HeldStarts held("held.mp4");
    const auto publishers = file_publishers(held.starter());
    const RtmpTarget target{"127.0.0.1", server.port(), 1000, 100};
    const std::uint64_t now = unix_seconds();
    auto plan = [&](std::string file) {
        return std::vector<VPlan>{VPlan{"p1", now - 10, now + 120, dir.string(), {std::move(file)}, true, std::nullopt}};
    };
    const auto media = [&] { return got.video + got.audio; };
    auto guard = boost::asio::make_work_guard(io_);
    std::thread runner([&] { io_.run(); });
    // However the test goes, every start is let go and the runner ends.
    struct Finish {
        HeldStarts& held;
        decltype(guard)& work;
        std::thread& runner;
        ~Finish() {
            VLIVE_PLAN_LIST().clear();
            held.let_go(HeldStarts::Start);
            held.let_go(HeldStarts::LetGo);
            work.reset();
            if (runner.joinable()) runner.join();
        }
    } finish{held, guard, runner};

    VLIVE_PLAN_LIST().insert("live/steady", plan("a.mp4"));
    tick(now, target, publishers, io_.get_executor());
    ASSERT_TRUE(eventually([&] { return media() > 10; }));
    VLIVE_PLAN_LIST().insert("live/held1", plan("held.mp4"));
    VLIVE_PLAN_LIST().insert("live/held2", plan("held.mp4"));
    tick(now, target, publishers, io_.get_executor());
    EXPECT_TRUE(held.wait_entered(HeldStarts::Start, 2)) << "both starts run at once";
    std::size_t before = media();
    EXPECT_TRUE(eventually([&] { return media() > before + 20; })) << "the playing channel went on sending";

    for (const char* key : {"live/held1", "live/held2"}) {
        EXPECT_TRUE(VLIVE_CHANNEL_STATUS_LIST().contains(key)) << key << " is held by its start";
        VLIVE_PLAN_LIST().remove(key);
    }
    held.let_go(HeldStarts::Start);
    EXPECT_TRUE(held.wait_entered(HeldStarts::LetGo, 2)) << "both let go at once";
    for (const char* key : {"live/held1", "live/held2"})
        EXPECT_TRUE(eventually([&] { return !VLIVE_CHANNEL_STATUS_LIST().contains(key); })) << key;
    before = media();
    EXPECT_TRUE(eventually([&] { return media() > before + 20; })) << "the playing channel went on sending";
    VLIVE_PLAN_LIST().remove("live/steady");
    EXPECT_TRUE(eventually([&] { return got.closed.load(); })) << "its stop closed its stream";

    held.let_go(HeldStarts::LetGo);
    guard.reset();
    runner.join();
    ASSERT_TRUE(server.wait_done());
    EXPECT_EQ(count_in(access(), "Connected 127.0.0.1:"), 1u) << "only the playing channel connected: " << access();
    for (const char* name : {"a.mp4", "held.mp4"})
        EXPECT_TRUE(eventually([&] { return open_on(dir / name) == 0; })) << name << " was let go";
}

// A start that is refused, throws, or whose plan ends before its connection does gives back what
// it took: its channel, its file, its thread of the pool (more of them than the pool has threads).
TEST_F(PublisherRun, AStartThatEndsEarlyLetsGoOfWhatItTook) {
    const fs::path dir = mp4_scratch_dir("early_ends");
    const auto [whole, refused] = plain_and_relabelled();
    std::ofstream(dir / "good.mp4", std::ios::binary) << whole;
    std::ofstream(dir / "bad.mp4", std::ios::binary) << refused;
    const Mp4Starter throws = [](const std::string& path) -> std::shared_ptr<const Mp4Start> {
        auto made = start_mp4(path);
        if (made) throw std::runtime_error("the start failed");
        return made;
    };
    struct Case {
        const char* name;
        const char* file;
        Mp4Starter start;
        std::uint64_t seconds;  // the plan's length: nothing listens, so it ends the connection attempts
        const char* logged;
    };
    const Case cases[] = {
        {"refused", "bad.mp4", start_mp4, 60, "unknow codec fourcc"},
        {"throws", "good.mp4", throws, 60, "Panic occurred"},
        {"plan over before a connection", "good.mp4", start_mp4, 1, "prepare send rtmp connect request"},
    };
    const std::size_t channels = zeri::net::blocking_threads() + 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t now = unix_seconds();
        for (std::size_t i = 0; i < channels; ++i)
            VLIVE_PLAN_LIST().insert(fmt::format("live/ch{}", i),
                                     {VPlan{"p1", now - 10, now + c.seconds, dir.string(), {c.file}, false, std::nullopt}});
        io_.restart();
        tick(now, {"127.0.0.1", free_tcp_port(), 1000, 100}, file_publishers(c.start), io_.get_executor());
        io_.run();
        for (std::size_t i = 0; i < channels; ++i)
            EXPECT_FALSE(VLIVE_CHANNEL_STATUS_LIST().contains(fmt::format("live/ch{}", i))) << i;
        EXPECT_TRUE(eventually([&] { return open_on(dir / c.file) == 0; })) << "the file is let go";
        const auto log = access() + error();
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        VLIVE_PLAN_LIST().clear();
    }
}

// A push held up (its thread taken a while) and stopped before its next frame says in its last
// line how late it went: at least the time it was held, less how far ahead of its clock it may
// have been (a step between two messages, and the 20 ms a frame may go early).
TEST_F(PublisherRun, APushStoppedAfterAStallCountsTheStallAsLate) {
    const fs::path file = mp4_fixture(Mp4Fixture::BFrames);
    Received got;
    FakeRtmpServer server(record_into(got));
    const std::uint64_t now = unix_seconds();
    VLIVE_PLAN_LIST().insert("live/ch", {VPlan{"p1", now - 10, now + 120, file.parent_path().string(),
                                               {file.filename().string()}, true, std::nullopt}});
    Publication pub;
    pub.app_name = "live";
    pub.stream_name = "ch";
    pub.plan_id = "p1";
    pub.file_dir = file.parent_path().string();
    pub.files = {file.filename().string()};
    pub.end = now + 120;
    pub.is_loop = true;
    pub.target = {"127.0.0.1", server.port(), 1000, 100};
    boost::asio::co_spawn(io_, publish_mp4(std::move(pub)), boost::asio::detached);
    std::thread runner([&] { io_.run(); });
    const bool playing = eventually([&] { return got.video + got.audio > 10; });
    std::int64_t held_ms = 0;
    boost::asio::post(io_, [&held_ms] {
        // The stall: how long it lasts is measured, not assumed.
        const auto from = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(500ms);
        VLIVE_PLAN_LIST().remove("live/ch");
        held_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from).count();
    });
    runner.join();
    ASSERT_TRUE(playing);
    ASSERT_TRUE(server.wait_done());
    std::int64_t widest = 0, previous = 0;
    for (const auto& message : got.messages) {
        if (message.type != 8 && message.type != 9) continue;
        widest = std::max<std::int64_t>(widest, message.timestamp - previous);
        previous = message.timestamp;
    }
    std::smatch m;
    const std::string log = access();
    ASSERT_TRUE(std::regex_search(log, m, std::regex("push over : media sent up to \\d+ ms in \\d+ ms, at most (\\d+) ms late")))
        << log;
    EXPECT_GE(std::stoll(m[1]), held_ms - widest - 20) << "held " << held_ms << " ms, widest step " << widest << " ms\n" << log;
}

}  // namespace publisher_run_test
