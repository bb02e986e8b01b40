// Device streams for bench/gb28181.sh, in two processes so each one's CPU time is its own:
//   gb_streams serve <streams> <first port> <rtmp port> <app>
//     receivers on <first port> + 4 i and one publisher loop each towards nginx-rtmp; ends when
//     every stream has timed out after its device stopped; prints "cpu_seconds <user+system>".
//   gb_streams feed <streams> <first port> <h264 file> <aac file>
//     one device per stream, each sending the files' program stream over RTP in real time.
//   gb_streams write-ps <h264 file> <aac file> <out>
//     that program stream as a file (ffmpeg writes no AAC into one), for ffmpeg to read.
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "gb28181/media/receiver.h"
#include "gb28181/media/port_manager.h"
#include "logger/log.h"
#include "media/session.h"
#include "rtmp/client.h"
#include "support/ps_feed.h"

using namespace zeri;
using namespace std::chrono_literals;

namespace {

std::string id(const char* kind, int i) { return fmt::format("340200000013{}{:06}", kind, i); }

int serve(int streams, std::uint16_t first_port, std::uint16_t rtmp_port, std::string app) {
    boost::asio::io_context io;
    std::vector<std::shared_ptr<gb28181::media::Receiver>> receivers;
    for (int i = 0; i < streams; ++i) {
        const std::uint16_t port = static_cast<std::uint16_t>(first_port + 4 * i);
        gb28181::media::allocate(port, port);
        const std::string device = id("20", i), channel = id("10", i);
        gb28181::media::ReceiverOptions o{.bind_host = "127.0.0.1", .ssrc = std::to_string(100000000 + i),
                                          .device_id = device, .channel_id = channel,
                                          .call_id = "call-" + std::to_string(i), .stream_timeout_ms = 3000,
                                          .port = port, .audio = true,
                                          .session = std::make_shared<media::MediaSession>(media::session_key(device, channel))};
        auto r = gb28181::media::launch(o, {[](const std::string&) { return true; }, {}});
        if (!r) {
            std::fprintf(stderr, "receiver %d: %s\n", i, r.error().c_str());
            return 1;
        }
        receivers.push_back(*r);
        rtmp::DevicePush p;
        p.gb_session_id = o.call_id;
        p.media = o.session;
        p.port = rtmp_port;
        p.app = app;
        p.stream_name = o.session->key();
        p.stream_timeout = 3000ms;
        p.audio = true;
        boost::asio::co_spawn(io, rtmp::start_push(std::move(p)), boost::asio::detached);
    }
    // As the gateway runs them: on a pool of runtime threads.
    std::vector<std::thread> pool;
    for (int t = 0; t < 2; ++t) pool.emplace_back([&] { io.run(); });
    for (auto& t : pool) t.join();
    for (auto& r : receivers)
        while (!r->ended()) std::this_thread::sleep_for(50ms);
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    const double cpu = u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
    std::printf("cpu_seconds %.3f\nmax_rss_kb %ld\n", cpu, u.ru_maxrss);
    return 0;
}

int feed(int streams, std::uint16_t first_port, const char* h264, const char* aac) {
    const auto stream = test::ps::load_stream(h264, aac, 25, 44100, 640, 360);
    const auto packs = test::ps::make_packs(stream);
    std::vector<std::thread> devices;
    for (int i = 0; i < streams; ++i)
        devices.emplace_back([&, i] {
            test::ps::UdpSender sender;
            test::ps::send_packs(sender, static_cast<std::uint16_t>(first_port + 4 * i), packs,
                                 static_cast<std::uint32_t>(100000000 + i), true);
            // A last pack header hands the last picture on.
            std::uint16_t seq = 60000;
            for (const auto& d : test::ps::rtp_packets(test::ps::pack_header(0), 100000000 + i, seq, 0))
                sender.send(static_cast<std::uint16_t>(first_port + 4 * i), d);
        });
    for (auto& d : devices) d.join();
    return 0;
}

int write_ps(const char* h264, const char* aac, const char* out) {
    const auto stream = test::ps::load_stream(h264, aac, 25, 44100, 640, 360);
    std::FILE* f = std::fopen(out, "wb");
    if (!f) return 1;
    for (const auto& p : test::ps::make_packs(stream)) std::fwrite(p.bytes.data(), 1, p.bytes.size(), f);
    // The program end code.
    const unsigned char end[] = {0x00, 0x00, 0x01, 0xB9};
    std::fwrite(end, 1, sizeof end, f);
    return std::fclose(f) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "serve" && argc == 6)
        return serve(std::stoi(argv[2]), static_cast<std::uint16_t>(std::stoi(argv[3])),
                     static_cast<std::uint16_t>(std::stoi(argv[4])), argv[5]);
    if (mode == "write-ps" && argc == 5) return write_ps(argv[2], argv[3], argv[4]);
    if (mode == "feed" && argc == 6) return feed(std::stoi(argv[2]), static_cast<std::uint16_t>(std::stoi(argv[3])), argv[4], argv[5]);
    std::fprintf(stderr, "usage: %s serve <streams> <first port> <rtmp port> <app>\n"
                         "       %s feed <streams> <first port> <h264> <aac>\n"
                         "       %s write-ps <h264> <aac> <out>\n",
                 argv[0], argv[0], argv[0]);
    return 2;
}
