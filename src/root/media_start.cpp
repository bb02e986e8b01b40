#include "root/media_start.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "core/runtime.h"
#include "gb28181/common/registry.h"
#include "gb28181/config/config.h"
#include "gb28181/common/udp_receive.h"
#include "gb28181/down/catalog.h"
#include "gb28181/down/invite.h"
#include "gb28181/down/timed_task.h"
#include "gb28181/down/udp_server.h"
#include "gb28181/up/timed_task.h"
#include "gb28181/up/udp_server.h"
#include "logger/log.h"
#include "util/udp_socket.h"
#include "vlive/scheduler.h"

namespace zeri::root {
ZLOG_TARGET("zeri");

namespace {

// Binds host:port and makes the socket non-blocking; logs the bind failure itself.
std::shared_ptr<util::UdpSocket> bind_sip_socket(const std::string& host, std::uint16_t port,
                                                 std::string_view success_text) {
    auto socket = util::UdpSocket::bind(host, port);
    if (socket) {
        ZLOG_INFO("{}{}:{}", success_text, host, port);
        if (auto nb = socket->set_nonblocking(); !nb) socket = std::unexpected(nb.error());
    }
    if (!socket) {
        ZLOG_ERROR("fail to bind udp address for gb28181 : {}", socket.error());
        return nullptr;
    }
    return std::make_shared<util::UdpSocket>(std::move(*socket));
}

// Stand-ins for the media side (port pool, receiver, SDP reader, RTMP publisher) until it is
// wired here: ports step by 4 from the first of the range, gaps filled first; the receiver only
// marks the channel streaming and lasts as long as its invitation.
struct InterimPortPool {
    std::mutex mu;
    std::vector<std::uint16_t> ready, used;
};

InterimPortPool& interim_pool() {
    static InterimPortPool pool;
    return pool;
}

gb28181::down::MediaServices interim_media_services() {
    namespace down = gb28181::down;
    down::MediaServices s;
    s.allocate = [](std::uint16_t first, std::uint16_t last) -> runtime::Task<std::optional<std::uint16_t>> {
        auto& pool = interim_pool();
        std::lock_guard lock(pool.mu);
        std::vector<std::uint32_t> taken(pool.ready.begin(), pool.ready.end());
        taken.insert(taken.end(), pool.used.begin(), pool.used.end());
        std::sort(taken.begin(), taken.end());
        std::uint32_t candidate = first;
        if (!taken.empty() && !(taken.size() >= 2 && taken.front() > first)) {
            candidate = taken.back() + 4;
            for (std::size_t i = 0; i + 1 < taken.size(); ++i)
                if (taken[i] + 4 != taken[i + 1]) {
                    candidate = taken[i] + 4;
                    break;
                }
        }
        if (candidate > last) co_return std::nullopt;
        pool.ready.push_back(static_cast<std::uint16_t>(candidate));
        co_return static_cast<std::uint16_t>(candidate);
    };
    s.free_ready = [](std::uint16_t port) -> runtime::Task<void> {
        auto& pool = interim_pool();
        std::lock_guard lock(pool.mu);
        std::erase(pool.ready, port);
        co_return;
    };
    s.free = [](std::uint16_t port) -> runtime::Task<void> {
        auto& pool = interim_pool();
        std::lock_guard lock(pool.mu);
        std::erase(pool.used, port);
        co_return;
    };
    s.start = [](down::ReceiverArgs args) -> runtime::Task<std::expected<void, std::string>> {
        {
            auto& pool = interim_pool();
            std::lock_guard lock(pool.mu);
            std::erase(pool.ready, args.port);
            pool.used.push_back(args.port);
        }
        down::set_started(args.device_id, args.channel_id, true);
        // No media comes to a stand-in: it ends as a receiver does when its stream times out.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(args.stream_timeout_ms);
        while (down::invited(args.call_id) && std::chrono::steady_clock::now() < until)
            co_await gb28181::common::sleep_for(std::chrono::milliseconds(100));
        co_return std::expected<void, std::string>{};
    };
    return s;
}

void start_cascade(const gb28181::config::CascadeConfig& cascade) {
    ZLOG_INFO("The feature of GB281818 cascade is enabled");
    const auto& sip = cascade.local.sip;
    auto socket = bind_sip_socket(sip.host, sip.port, "start GB28181 cascade sip signal service success on ");
    if (!socket) return;
    auto& slot = gb28181::common::GB28181_CASCADE_UDP_SOCKET();
    std::lock_guard lock(slot.mu);
    slot.socket = std::move(socket);
    runtime::spawn([]() -> runtime::Task<void> { co_await gb28181::up::start(); });
    gb28181::up::timed_task::start_device_regist();
    gb28181::up::timed_task::start_keep_alive();
    gb28181::up::timed_task::start_alloc_device_id();
}

}  // namespace

void start_vlive(const std::filesystem::path& path) {
    auto target = vlive::load_conf(path);
    if (!target) return;
    // The MP4 and TS file publishers take their places here once the RTMP client has them; until
    // then a due plan starts nothing and claims no channel.
    vlive::start(std::move(*target), vlive::Publishers{});
}

void start_gb28181() {
    namespace gb = gb28181;
    auto conf = gb::config::read();
    if (!conf) return;
    gb::config::GB28181_CONF.store(*conf);
    if (!conf->local.enable) return;

    ZLOG_INFO("The feature of GB28181 is enabled");
    const auto& sip = conf->local.sip;
    auto socket = bind_sip_socket(sip.host, sip.port, "start GB28181 sip signal service success on ");
    if (!socket) return;
    auto& slot = gb::common::GB28181_UDP_SOCKET();
    // Held until the gateway is set up: the server task must not see a half-started gateway.
    std::lock_guard lock(slot.mu);
    slot.socket = std::move(socket);

    gb::config::load_device_list();
    gb::down::GB28181_MEDIA_SERVICES.store(interim_media_services());

    runtime::spawn([]() -> runtime::Task<void> {
        auto result = co_await gb::down::start();
        if (!result) ZLOG_ERROR("Meet error in gb28181 udp server task: {}", result.error());
    });
    gb::down::timed_task::start_update_device();
    gb::down::timed_task::start_save_device();
    gb::down::timed_task::start_update_catalog();
    if (conf->local.ondemand != true) gb::down::timed_task::start_invite_channel();

    if (conf->cascade && conf->cascade->enable) start_cascade(*conf->cascade);
}

}  // namespace zeri::root
