#include "gb28181/media/receiver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "gb28181/media/port_manager.h"
#include "logger/log.h"
#include "logger/repeats.h"
#include "media/program_stream.h"
#include "media/rtp_reorder.h"
#include "media/session.h"

ZLOG_TARGET("zeri::media::avstore");

namespace zeri::gb28181::media {

namespace zm = zeri::media;

struct ReceiverAccess {
    static void set_port(Receiver& r, std::uint16_t port) { r.port_ = port; }
    static bool stopping(const Receiver& r) { return r.stop_.load(); }
    static void set_ended(Receiver& r) { r.ended_.open(); }
};

namespace {

using Clock = std::chrono::steady_clock;

// RTP datagrams are read whole into this; a bigger one is cut by the kernel and dropped here.
constexpr std::size_t kDatagramBuffer = 64 * 1024;
// How often a waiting read wakes to look at the invitation and the stop flag: an ended session
// waits for its receiver this long at most.
constexpr std::chrono::milliseconds kWake{50};
// A pack this large never ends: a stream of payloads without pack headers is not a program stream.
constexpr std::size_t kMaxPack = 8u * 1024 * 1024;

struct Session {
    ReceiverOptions opt;
    SessionHooks hooks;
    std::function<void()> on_end;
    std::shared_ptr<Receiver> receiver;
    util::UdpSocket socket;
    std::string bind_address;
    std::string ssrc;  // expected, 8 hexadecimal digits
    std::string key;
    int dump_fd = -1;
};

void open_dump(Session& s) {
    std::error_code ec;
    std::filesystem::create_directories(s.opt.dump_dir, ec);
    const auto path = s.opt.dump_dir / ("media_data_for_" + s.key + "_" + s.ssrc + ".dump");
    s.dump_fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (s.dump_fd < 0) {
        ZLOG_ERROR("can not open media dump file {} : {}", path.string(), std::strerror(errno));
        return;
    }
    ::fchmod(s.dump_fd, 0640);
}

void dump(Session& s, const std::uint8_t* data, std::size_t n) {
    std::vector<std::uint8_t> record;
    record.reserve(n + 2);
    record.push_back(static_cast<std::uint8_t>(n >> 8));
    record.push_back(static_cast<std::uint8_t>(n));
    record.insert(record.end(), data, data + n);
    if (::write(s.dump_fd, record.data(), record.size()) != static_cast<ssize_t>(record.size()))
        ZLOG_WARN("write media data to dump file failed. {}", std::strerror(errno));
}

// The warnings a sender can make at its packet rate, each logged once and then counted.
struct Warnings {
    explicit Warnings(std::uint16_t port)
        : truncated(fmt::format("drop a truncated udp datagram at port {}", port)),
          not_rtp(fmt::format("the udp data can not be parsed to a rtp packet at port {}", port)),
          other_ssrc(fmt::format("ssrc don't matched at port {}", port)),
          foreign(fmt::format("drop rtp packet from another source at port {}", port)),
          oversized(fmt::format("drop a program stream pack of more than {} bytes at port {}", kMaxPack, port)) {}
    void report_left_out(Clock::time_point now) {
        logger::log_left_out(kLogTarget, now, {&truncated, &not_rtp, &other_ssrc, &foreign, &oversized});
    }
    logger::Repeats truncated, not_rtp, other_ssrc, foreign, oversized;
};

// Cuts the payloads, in sequence order, into program-stream packs for the handler.
class PackAssembler {
public:
    PackAssembler(const Session& s, Warnings& warnings)
        : port_(s.opt.port), warnings_(warnings), handler_(s.opt.session, s.opt.video, s.opt.audio) {}

    void take(zm::Bytes payload) {
        if (payload.size() >= 4 && payload[0] == 0 && payload[1] == 0 && payload[2] == 1 && payload[3] == 0xBA) {
            if (!pack_.empty()) handler_.handle(pack_, Clock::now());
            pack_.assign(payload.begin(), payload.end());
        } else if (pack_.size() + payload.size() <= kMaxPack) {
            pack_.insert(pack_.end(), payload.begin(), payload.end());
        } else {
            ZLOG_WARN_REPEATED(warnings_.oversized, Clock::now(),
                               "drop a program stream pack of more than {} bytes at port {}", kMaxPack, port_);
            pack_.clear();
        }
    }
    void report_left_out(Clock::time_point now) { handler_.report_left_out(now); }

private:
    std::uint16_t port_;
    Warnings& warnings_;
    zm::PackHandler handler_;
    std::vector<std::uint8_t> pack_;
};

// When a datagram came, on the steady clock: its age by the kernel's stamp taken back from `now`,
// so that one the socket held while packs were handled still waits from when it came. Never before
// the one read before it (`after`) nor after `now`, whatever the wall clock does meanwhile.
Clock::time_point came_at(const util::Datagram& datagram, Clock::time_point now, Clock::time_point after) {
    if (!datagram.received) return now;
    const auto age = std::chrono::duration_cast<Clock::duration>(std::chrono::system_clock::now() - *datagram.received);
    return std::clamp(now - age, std::min(after, now), now);
}

// Waits for a datagram until `deadline` at most; false when none came by then.
bool readable_by(int fd, Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, kWake.count()))) != 0;
}

void receive_loop(Session& s) {
    Warnings warnings(s.opt.port);
    PackAssembler assembler(s, warnings);
    // Packets that overtook each other on the way are handed on in the order they were sent.
    zm::RtpReorder reorder([&assembler](std::uint16_t, zm::Bytes payload) { assembler.take(payload); });
    std::vector<std::uint8_t> buffer(kDatagramBuffer);
    std::optional<std::string> latched;  // the source the media comes from
    const auto timeout = std::chrono::milliseconds(s.opt.stream_timeout_ms);
    auto last_data = Clock::now();
    Clock::time_point last_came{};

    for (;;) {
        if (ReceiverAccess::stopping(*s.receiver)) break;
        if (s.hooks.invited && !s.hooks.invited(s.opt.call_id)) break;
        auto now = Clock::now();
        warnings.report_left_out(now);
        assembler.report_left_out(now);
        if (const auto deadline = reorder.deadline(); deadline && !readable_by(s.socket.fd(), *deadline)) {
            reorder.expire(Clock::now());
            continue;
        }

        auto got = util::receive_datagram(s.socket.fd(), buffer, 0);
        if (!got) {
            const int err = got.error();
            if (err == EINTR) continue;
            if (err == EAGAIN || err == EWOULDBLOCK) {
                if (Clock::now() - last_data > timeout) {
                    ZLOG_ERROR("No data received in {} milliseconds, stop receive rtp data, invite call id = {} and port = {}",
                               s.opt.stream_timeout_ms, s.opt.call_id, s.opt.port);
                    break;
                }
                continue;
            }
            ZLOG_ERROR("Error receiving data,invite call id = {} and port = {}, error message : {}", s.opt.call_id,
                       s.opt.port, std::strerror(err));
            break;
        }
        const std::size_t n = got->size;
        now = last_data = Clock::now();
        if (s.dump_fd >= 0) dump(s, buffer.data(), n);
        if (n == 0) continue;
        if (got->truncated) {
            ZLOG_WARN_REPEATED(warnings.truncated, now, "drop a truncated udp datagram from {}", got->peer);
            continue;
        }
        auto rtp = zm::parse_to_rtp_packet({buffer.data(), n});
        if (!rtp) {
            if (ZLOG_ADMITS_REPEATED(warnings.not_rtp, now)) {
                if (!rtp.error().empty()) ZLOG_WARN("{}", rtp.error());
                ZLOG_WARN("the udp data can not be parsed to a rtp packet,The data come from {}", got->peer);
            }
            continue;
        }
        if (const std::string ssrc = zm::ssrc_text(rtp->ssrc); ssrc != s.ssrc) {
            ZLOG_WARN_REPEATED(warnings.other_ssrc, now, "ssrc don't matched,{} is expected, but {} received，drop it",
                               s.ssrc, ssrc);
            continue;
        }
        // Media is latched to the first source of the expected SSRC: nobody else can inject into
        // a running session by guessing its SSRC.
        const std::string& source = got->peer;
        if (!latched) {
            latched = source;
        } else if (source != *latched) {
            ZLOG_WARN_REPEATED(warnings.foreign, now, "drop rtp packet from {}, the media of port {} comes from {}",
                               source, s.opt.port, *latched);
            continue;
        }
        last_came = came_at(*got, now, last_came);
        reorder.push(rtp->sequence_number, rtp->timestamp, rtp->payload, last_came);
    }
}

void run(std::shared_ptr<Session> s) {
    try {
        receive_loop(*s);
    } catch (...) {
        core::report_panic(std::current_exception());
    }
    s->socket = util::UdpSocket();
    ZLOG_INFO("drop udp socket, port : {}", s->opt.port);
    free(s->opt.port);
    ZLOG_INFO("stop receiving the stream from udp port : {}, the port is free", s->opt.port);
    if (s->hooks.set_start_state) s->hooks.set_start_state(s->opt.device_id, s->opt.channel_id, "NOTSTART");
    if (s->dump_fd >= 0) ::close(s->dump_fd);
    ReceiverAccess::set_ended(*s->receiver);
    if (s->on_end) {
        try {
            s->on_end();
        } catch (...) {
            core::report_panic(std::current_exception());
        }
    }
}

}  // namespace

std::expected<std::shared_ptr<Receiver>, std::string> launch(ReceiverOptions options, SessionHooks hooks,
                                                             std::function<void()> on_end) {
    auto s = std::make_shared<Session>();
    s->opt = std::move(options);
    s->hooks = std::move(hooks);
    s->on_end = std::move(on_end);
    s->bind_address = s->opt.bind_host + ":" + std::to_string(s->opt.port);

    if (!zm::is_gb_id(s->opt.device_id) || !zm::is_gb_id(s->opt.channel_id)) {
        ZLOG_ERROR("refuse to receive media for an identifier that is not 20 digits, port = {}", s->opt.port);
        free_ready(s->opt.port);
        return std::unexpected(std::string("invalid device or channel id"));
    }
    auto ssrc = zm::expected_ssrc_text(s->opt.ssrc);
    if (!ssrc) {
        ZLOG_ERROR("the ssrc {} of invite call id = {} is not a 32-bit number", s->opt.ssrc, s->opt.call_id);
        free_ready(s->opt.port);
        return std::unexpected(std::string("invalid ssrc"));
    }
    s->ssrc = *ssrc;
    s->key = zm::session_key(s->opt.device_id, s->opt.channel_id);
    if (!s->opt.session) s->opt.session = std::make_shared<zm::MediaSession>(s->key);

    auto socket = util::UdpSocket::bind(s->opt.bind_host, s->opt.port);
    if (!socket) {
        ZLOG_WARN("We meet exception when bind udp socket {} : {}", s->bind_address, socket.error());
        free_ready(s->opt.port);
        return std::unexpected(std::string(kBindFailed));
    }
    s->socket = std::move(*socket);
    const auto wake = std::min(kWake, std::chrono::milliseconds(std::max<std::uint64_t>(s->opt.stream_timeout_ms, 1)));
    timeval tv{static_cast<time_t>(wake.count() / 1000), static_cast<suseconds_t>((wake.count() % 1000) * 1000)};
    if (::setsockopt(s->socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        std::string error = std::strerror(errno);
        free_ready(s->opt.port);
        return std::unexpected(error);
    }
    // Room for a burst of a key frame while a pack is being handled.
    int rcvbuf = 2 * 1024 * 1024;
    ::setsockopt(s->socket.fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    // The kernel stamps each datagram as it comes: the reorder's wait counts from then. Without
    // it, a datagram counts from when it is read.
    int stamp = 1;
    ::setsockopt(s->socket.fd(), SOL_SOCKET, SO_TIMESTAMPNS, &stamp, sizeof stamp);

    occupy(s->opt.port);
    ZLOG_INFO("start receive media data at {}, need rtp ssrc = {}", s->bind_address, s->ssrc);
    if (s->hooks.set_start_state) s->hooks.set_start_state(s->opt.device_id, s->opt.channel_id, "START");
    if (s->opt.dump) open_dump(*s);

    s->receiver = std::make_shared<Receiver>();
    ReceiverAccess::set_port(*s->receiver, s->opt.port);
    auto receiver = s->receiver;
    std::thread(run, std::move(s)).detach();
    return receiver;
}

runtime::Task<std::expected<void, std::string>> start(ReceiverOptions options, SessionHooks hooks) {
    auto receiver = launch(std::move(options), std::move(hooks));
    if (!receiver) co_return std::unexpected(receiver.error());
    co_await (*receiver)->wait();
    co_return std::expected<void, std::string>{};
}

}  // namespace zeri::gb28181::media
