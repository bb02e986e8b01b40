// The receiver of one invited channel on loopback, fed by the test's own program stream packer:
// what reaches the media session, what it refuses, and how it ends.
#include "gb28181/media/receiver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "gb28181/media/port_manager.h"
#include "media/program_stream.h"
#include "media/rtp_reorder.h"
#include "media/session.h"
#include "support/orvane_fixture.h"
#include "support/process.h"
#include "support/ps_feed.h"
#include "util/udp_socket.h"

namespace receiver_test {

using namespace zeri::gb28181::media;
using namespace std::chrono_literals;
namespace zm = zeri::media;
namespace ps = zeri::test::ps;
namespace fs = std::filesystem;

const ps::Stream& fixture() {
    const auto& stream = ps::fixture_stream();
    EXPECT_FALSE(stream.video.empty()) << "ffmpeg made no fixture";
    return stream;
}

// The SIP side as the receiver sees it: one open invitation and the channel's state changes.
struct Sip {
    std::atomic<bool> open{true};
    std::mutex mu;
    std::vector<std::string> states;
    SessionHooks hooks() {
        return {[this](const std::string& call_id) { return call_id == "call-9" && open.load(); },
                [this](const std::string&, const std::string& channel, std::string_view state) {
                    std::lock_guard lock(mu);
                    states.push_back(channel + " " + std::string(state));
                }};
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mu);
        return states;
    }
};

struct Invitation {
    explicit Invitation(std::string device = "34020000001320000201", std::string channel = "34020000001310000201")
        : port(zeri::test::free_udp_port()),
          key(zm::session_key(device, channel)),
          media(std::make_shared<zm::MediaSession>(key)) {
        EXPECT_EQ(allocate(port, port), port) << "reserved as an invitation would";
        options.bind_host = "127.0.0.1";
        options.ssrc = "100000201";
        options.device_id = std::move(device);
        options.channel_id = std::move(channel);
        options.call_id = "call-9";
        options.stream_timeout_ms = 1000;
        options.port = port;
        options.audio = true;
        options.session = media;
    }
    bool wait_ended(const std::shared_ptr<Receiver>& r, std::chrono::milliseconds limit = 5s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!r->ended() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
        return r->ended();
    }
    std::uint16_t port;
    std::string key;
    std::shared_ptr<zm::MediaSession> media;
    ReceiverOptions options;
    Sip sip;
};

// Bytes of the dump once the receiver has read every datagram of `packs`: a record per datagram.
std::uintmax_t dump_bytes(const std::vector<ps::Pack>& packs) {
    std::uintmax_t n = 0;
    std::uint16_t sequence = 0;
    for (const auto& pack : packs)
        for (const auto& d : ps::rtp_packets(pack.bytes, 0, sequence, 0)) n += 2 + d.size();
    return n;
}

// Waits until the dump file holds `bytes`, i.e. the receiver has read that much; at most 5 s.
void wait_dumped(const fs::path& file, std::uintmax_t bytes) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    std::error_code ec;
    while (fs::file_size(file, ec) < bytes || ec) {
        if (std::chrono::steady_clock::now() >= until) return;
        std::this_thread::sleep_for(5ms);
    }
}

bool holds(const std::vector<std::uint16_t>& ports, std::uint16_t p) {
    return std::find(ports.begin(), ports.end(), p) != ports.end();
}

TEST(MediaReceiver, FillsTheSessionAndEndsWithTheInvitation) {
    const auto packs = ps::make_packs(fixture(), {.stuffing = 2});  // before the receiver's time-out runs
    Invitation run;
    run.media->set_video_info({});
    auto receiver = launch(run.options, run.sip.hooks());
    ASSERT_TRUE(receiver) << receiver.error();
    EXPECT_TRUE(holds(GB28181_MEDIA_UDP_PORTS().in_use(), run.port));
    EXPECT_FALSE(holds(GB28181_MEDIA_UDP_PORTS().reserved(), run.port));

    ps::UdpSender device;
    // The last pack is handed on when the next one begins.
    std::uint16_t seq = ps::send_packs(device, run.port, packs, 100000201, false);
    for (const auto& d : ps::rtp_packets(ps::pack_header(0), 100000201, seq, 0)) device.send(run.port, d);

    auto* queue = &run.media->video();
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (run.media->audio().appended() < fixture().audio.size() - 2 &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    run.sip.open = false;
    ASSERT_TRUE(run.wait_ended(*receiver, 2s)) << "leaves once the invitation is gone";

    const auto units = queue->take_all(false);
    std::size_t slices = 0;
    std::set<std::uint64_t> times;
    for (const auto& u : units)
        if ((u.data[0] & 0x1F) == 1 || (u.data[0] & 0x1F) == 5) {
            ++slices;
            times.insert(u.timestamp);
        }
    EXPECT_EQ(times.size(), fixture().video.size()) << "every picture, each at its own time";
    EXPECT_EQ(*times.begin(), 1000u);
    EXPECT_GE(slices, fixture().video.size());
    ASSERT_TRUE(run.media->sps());
    EXPECT_EQ((*run.media->sps())[0] & 0x1F, 7);
    EXPECT_EQ(run.media->video_info()->width, 160);
    EXPECT_EQ(run.media->video_info()->height, 120);
    auto audio = run.media->audio_info();
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->clock_rate, 44100u);
    EXPECT_EQ(audio->channels, 1);
    std::vector<std::uint64_t> audio_times;
    while (auto f = run.media->audio().take_one()) audio_times.push_back(f->timestamp);
    ASSERT_GE(audio_times.size(), 2u);
    for (std::size_t i = 1; i < audio_times.size(); ++i) EXPECT_GT(audio_times[i], audio_times[i - 1]) << i;

    EXPECT_FALSE(holds(GB28181_MEDIA_UDP_PORTS().in_use(), run.port)) << "the port is free again";
    const auto released = std::chrono::steady_clock::now() + 2s;
    while (run.media.use_count() > 2 && std::chrono::steady_clock::now() < released) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(run.media.use_count(), 2) << "the ended receiver holds nothing of the session";
    EXPECT_EQ(run.sip.seen(),
              (std::vector<std::string>{"34020000001310000201 START", "34020000001310000201 NOTSTART"}));
}

TEST(MediaReceiver, KeepsOnlyTheExpectedSsrcFromTheFirstSource) {
    const auto packs = ps::make_packs(fixture());
    Invitation run("34020000001320000202", "34020000001310000202");
    // The dump records every datagram as it is read: the test waits on it instead of a while.
    zeri::test::TempDir logs;
    run.options.dump = true;
    run.options.dump_dir = logs.path() / "logs";
    const fs::path dumped = run.options.dump_dir / ("media_data_for_" + run.key + "_05f5e1c9.dump");
    auto receiver = launch(run.options, run.sip.hooks());
    ASSERT_TRUE(receiver) << receiver.error();
    const std::vector<ps::Pack> first(packs.begin(), packs.begin() + 3);
    ps::UdpSender device, stranger;
    ps::send_packs(stranger, run.port, first, 1234, false);  // another SSRC
    const std::vector<std::uint8_t> junk = {1, 2, 3};
    stranger.send(run.port, junk);  // not RTP
    ps::send_packs(device, run.port, first, 100000201, false);
    const auto before_stranger = 2 * dump_bytes(first) + 2 + junk.size();
    wait_dumped(dumped, before_stranger);  // the device is the first source now
    // Its first packets wait a moment for any sent before them, then its first two packs go on.
    zeri::test::eventually([&] { return run.media->video().appended() > 0; }, 5s);
    ps::send_packs(stranger, run.port, packs, 100000201, false);  // the right SSRC, from elsewhere
    wait_dumped(dumped, before_stranger + dump_bytes(packs));
    run.sip.open = false;
    ASSERT_TRUE(run.wait_ended(*receiver));
    // The device's three packs: the first two handed on when the next began, the rest waiting.
    std::set<std::uint64_t> times;
    for (const auto& u : run.media->video().take_all(false)) times.insert(u.timestamp);
    EXPECT_EQ(times, (std::set<std::uint64_t>{1000, 1040}));
}

// A packet that came right after its successor, while the receiver was held up between the two
// reads for longer than the reorder's wait (here by the invitation check, on its thread): it came
// within the wait, so it still fills its gap, and the session gets what the device sent. Its wait
// counted from when it was read, it was given up and a pack came out without it.
TEST(MediaReceiver, APacketReadLateFillsTheGapItCameInTimeFor) {
    const auto packs = ps::make_packs(fixture());
    Invitation run("34020000001320000205", "34020000001310000205");
    run.media->set_video_info({});
    zeri::test::TempDir logs;
    run.options.dump = true;
    run.options.dump_dir = logs.path() / "logs";
    const fs::path dumped = run.options.dump_dir / ("media_data_for_" + run.key + "_05f5e1c9.dump");
    std::vector<ps::Bytes> datagrams;
    std::uint16_t sequence = 0;
    for (const auto& pack : packs)
        for (auto& d : ps::rtp_packets(pack.bytes, 100000201, sequence, static_cast<std::uint32_t>(pack.pts)))
            datagrams.push_back(std::move(d));
    for (auto& d : ps::rtp_packets(ps::pack_header(0), 100000201, sequence, 0)) datagrams.push_back(std::move(d));
    // Near the end, past the source's first wait, its successor goes first.
    const std::size_t late = datagrams.size() - 3;
    ASSERT_GT(late, zm::RtpReorder::kWindow + 1);
    std::swap(datagrams[late], datagrams[late + 1]);
    // Bytes of the dump once the successor, the late one, and all are read.
    std::vector<std::uintmax_t> dumped_by(1, 0);
    for (const auto& d : datagrams) dumped_by.push_back(dumped_by.back() + 2 + d.size());
    const std::uintmax_t up_to_successor = dumped_by[late + 1];

    std::atomic<bool> held{false};
    // The late one is in the socket by the end of the hold, however long the sender took to send it.
    std::atomic<bool> late_sent{false};
    auto hooks = run.sip.hooks();
    hooks.invited = [&held, &late_sent, &dumped, up_to_successor, invited = hooks.invited](const std::string& call_id) {
        std::error_code ec;
        if (!held && fs::file_size(dumped, ec) == up_to_successor && !ec) {
            held = true;
            std::this_thread::sleep_for(150ms);
            EXPECT_TRUE(zeri::test::eventually([&] { return late_sent.load(); }));
        }
        return invited(call_id);
    };
    auto receiver = launch(run.options, hooks);
    ASSERT_TRUE(receiver) << receiver.error();
    ps::UdpSender device;
    const auto send = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            device.send(run.port, datagrams[i]);
            if (i % 16 == 15) std::this_thread::sleep_for(300us);
        }
    };
    send(0, late);
    // The successor and the late one come together: the late one within the reorder's wait of its
    // successor, whatever keeps this thread from running between two sends.
    device.send_together(run.port, std::span(datagrams).subspan(late, 2));
    late_sent = true;
    wait_dumped(dumped, dumped_by[late + 2]);
    EXPECT_TRUE(held) << "the receiver was held up between the two";
    send(late + 2, datagrams.size());
    wait_dumped(dumped, dumped_by.back());
    // The last datagram is handed on before the receiver looks at the invitation again.
    run.sip.open = false;
    ASSERT_TRUE(run.wait_ended(*receiver));

    const auto sent = std::make_shared<zm::MediaSession>(run.key);
    sent->set_video_info({});
    zm::PackHandler handler(sent, true, true);
    for (const auto& pack : packs) handler.handle(pack.bytes);
    const auto video = run.media->video().take_all(false), sent_video = sent->video().take_all(false);
    EXPECT_TRUE(video == sent_video) << video.size() << " video units of " << sent_video.size();
    std::vector<zm::AudioFramePacket> audio, sent_audio;
    while (auto f = run.media->audio().take_one()) audio.push_back(std::move(*f));
    while (auto f = sent->audio().take_one()) sent_audio.push_back(std::move(*f));
    EXPECT_TRUE(audio == sent_audio) << audio.size() << " audio frames of " << sent_audio.size();
}

TEST(MediaReceiver, EndsAfterTheStreamTimeoutAndDumpsWhatCame) {
    zeri::test::TempDir logs;
    Invitation run("34020000001320000203", "34020000001310000203");
    run.options.stream_timeout_ms = 300;
    run.options.dump = true;
    run.options.dump_dir = logs.path() / "logs";
    auto receiver = launch(run.options, run.sip.hooks());
    ASSERT_TRUE(receiver) << receiver.error();
    ps::UdpSender device;
    const std::vector<std::uint8_t> a = {0x80, 0x60, 0, 1, 0, 0, 0, 0, 0x05, 0xF5, 0xE1, 0xC9};
    const std::vector<std::uint8_t> b = {9, 9, 9};
    device.send(run.port, a);
    device.send(run.port, b);
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(run.wait_ended(*receiver));
    EXPECT_GE(std::chrono::steady_clock::now() - began, 250ms);
    EXPECT_EQ(run.sip.seen().back(), "34020000001310000203 NOTSTART");
    EXPECT_FALSE(holds(GB28181_MEDIA_UDP_PORTS().in_use(), run.port));

    const fs::path file = run.options.dump_dir / ("media_data_for_" + run.key + "_05f5e1c9.dump");
    ASSERT_TRUE(fs::exists(file));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::string want = std::string("\x00\x0C", 2) + std::string(a.begin(), a.end()) + std::string("\x00\x03", 2) +
                       std::string(b.begin(), b.end());
    EXPECT_EQ(bytes, want) << "a record per datagram, rejected ones too";
}

TEST(MediaReceiver, RefusalsFreeTheReservedPort) {
    struct Case {
        const char* name;
        std::function<void(ReceiverOptions&)> change;
        std::string error;
    };
    const Case cases[] = {
        {"port taken", [](ReceiverOptions&) {}, std::string(kBindFailed)},
        {"device id", [](ReceiverOptions& o) { o.device_id = "../../x"; }, "invalid device or channel id"},
        {"channel id", [](ReceiverOptions& o) { o.channel_id = "3402000000131000020"; }, "invalid device or channel id"},
        {"ssrc", [](ReceiverOptions& o) { o.ssrc = "4294967296"; }, "invalid ssrc"},
    };
    for (const auto& c : cases) {
        Invitation run("34020000001320000204", "34020000001310000204");
        std::optional<zeri::util::UdpSocket> taken;
        if (c.error == kBindFailed) taken = std::move(*zeri::util::UdpSocket::bind("127.0.0.1", run.port));
        c.change(run.options);
        auto receiver = launch(run.options, run.sip.hooks());
        ASSERT_FALSE(receiver) << c.name;
        EXPECT_EQ(receiver.error(), c.error) << c.name;
        EXPECT_FALSE(holds(GB28181_MEDIA_UDP_PORTS().reserved(), run.port)) << c.name;
        EXPECT_TRUE(run.sip.seen().empty()) << c.name << ": the channel state is untouched";
        EXPECT_EQ(run.media->changes(), 0u) << c.name;
        EXPECT_EQ(run.media.use_count(), 2) << c.name << ": nothing of a refused receiver holds the session";
    }
}

}  // namespace receiver_test
