/*
 * Brings up the virtual live channels and the GB28181 gateway from their configuration files. A
 * service whose configuration cannot be read is left out, and a failed SIP bind is logged and ends
 * only that service's start. Each SIP socket is handed to a shared holder together with a callback
 * that spawns the server task and starts the timers. The cascade starts from within the gateway's
 * callback, so it runs only where the gateway is enabled and bound.
 */
#include "startup/media_start.h"

#include <memory>
#include <mutex>

#include "core/runtime.h"
#include "gb28181/common/registry.h"
#include "gb28181/config/config.h"
#include "gb28181/down/timed_task.h"
#include "gb28181/down/udp_server.h"
#include "gb28181/up/timed_task.h"
#include "gb28181/up/udp_server.h"
#include "logger/log.h"
#include "util/udp_socket.h"
#include "vlive/file_publisher.h"
#include "vlive/scheduler.h"

namespace zeri::startup {
ZLOG_TARGET("zeri");

namespace {

// Binds host:port and makes the socket non-blocking; logs the bind failure itself.
std::shared_ptr<util::UdpSocket> bind_sip_socket(const std::string& host, std::uint16_t port,
                                                 std::string_view success_text) {
    auto socket = util::UdpSocket::bind(host, port);
    if (socket) {
        ZLOG_INFO("{}{}:{}", success_text, host, port);
        // A failure here replaces the bound socket with the error, so the branch below handles
        // both failures and the caller gets null.
        if (auto nb = socket->set_nonblocking(); !nb) socket = std::unexpected(nb.error());
    }
    if (!socket) {
        ZLOG_ERROR("fail to bind udp address for gb28181 : {}", socket.error());
        return nullptr;
    }
    return std::make_shared<util::UdpSocket>(std::move(*socket));
}

void start_cascade(const gb28181::config::CascadeConfig& cascade, const core::Periods& periods) {
    ZLOG_INFO("The feature of GB281818 cascade is enabled");
    const auto& sip = cascade.local.sip;
    auto socket = bind_sip_socket(sip.host, sip.port, "start GB28181 cascade sip signal service success on ");
    if (!socket) return;
    // The callback takes its own copy of periods.
    gb28181::common::GB28181_CASCADE_UDP_SOCKET().install(std::move(socket), [periods] {
        runtime::spawn([]() -> runtime::Task<void> { co_await gb28181::up::start(); });
        gb28181::up::timed_task::start_device_regist();
        gb28181::up::timed_task::start_keep_alive();
        gb28181::up::timed_task::start_alloc_device_id(periods.cascade_numbering);
    });
}

}  // namespace

void start_vlive(const std::filesystem::path& path) {
    auto target = vlive::load_conf(path);
    if (!target) return;
    vlive::start(std::move(*target), vlive::file_publishers());
}

void start_gb28181(const core::Periods& periods) {
    namespace gb = gb28181;
    auto conf = gb::config::read();
    if (!conf) return;
    // Stored before the enable test, so readers of the shared configuration find it even when the
    // gateway is off.
    gb::config::GB28181_CONF.store(*conf);
    if (!conf->local.enable) return;

    ZLOG_INFO("The feature of GB28181 is enabled");
    const auto& sip = conf->local.sip;
    auto socket = bind_sip_socket(sip.host, sip.port, "start GB28181 sip signal service success on ");
    if (!socket) return;
    // The gateway is set up before its socket can be taken: the server task must not see it half-started.
    gb::common::GB28181_UDP_SOCKET().install(std::move(socket), [&conf, &periods] {
        // The callback holds conf and periods by reference, so it has to run before install
        // returns. The device list is loaded ahead of the server task and the timers.
        gb::config::load_device_list();

        // The lambda captures nothing, so the coroutine can outlive this function without touching
        // its locals.
        runtime::spawn([]() -> runtime::Task<void> {
            auto result = co_await gb::down::start();
            if (!result) ZLOG_ERROR("Meet error in gb28181 udp server task: {}", result.error());
        });
        gb::down::timed_task::start_update_device();
        gb::down::timed_task::start_save_device(periods.device_save);
        gb::down::timed_task::start_update_catalog();
        if (conf->local.ondemand != true)
            gb::down::timed_task::start_invite_channel(periods.invite_pass, periods.invite_answer);

        // Comes last; a cascade that cannot bind returns early and leaves the gateway running.
        if (conf->cascade && conf->cascade->enable) start_cascade(*conf->cascade, periods);
    });
}

}  // namespace zeri::startup
