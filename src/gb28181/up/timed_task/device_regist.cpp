#include <chrono>

#include "core/runtime.h"
#include "gb28181/up/messages.h"
#include "gb28181/up/state.h"
#include "gb28181/up/timed_task.h"
#include "gb28181/up/transport.h"
#include "logger/log.h"

namespace zeri::gb28181::up::timed_task {
ZLOG_FILE_TARGET()

void start_device_regist() {
    auto c = cascade_settings();
    if (!c) {
        ZLOG_WARN("can not get gbconfig in device regist task");
        ZLOG_ERROR("Meet error when start regist to super gb28181 platform task: can not read the configuration of gb28181");
        return;
    }
    // A period of 0 would spin; one second is the shortest the superior is asked at.
    const auto retry = std::chrono::seconds(std::max<std::uint32_t>(c->regist_retry_interval, 1));
    // Ticks every second so that a renewal at half the Expires is not late by a whole retry period.
    runtime::every(std::chrono::seconds(1), std::nullopt, [c = *c, retry]() -> runtime::Task<void> {
        if (!GB28181_REGIST_TO_SUPER_INFO().take_register_turn(RegistToSuperInfo::Clock::now(), retry)) co_return;
        ZLOG_INFO("start regist to super gb28181 platform : {}", c.super_host);
        auto m = make_register(c, Fresh::make());
        if (!m) {
            ZLOG_WARN("We meet exception when make sip regist request : {}", m.error());
            co_return;
        }
        send_request(c, *m);
    });
}

}  // namespace zeri::gb28181::up::timed_task
