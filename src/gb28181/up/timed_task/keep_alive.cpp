/*
 * Sends a keep-alive to the superior once per period while the registration stands, and drops the
 * registration when too many went unanswered. The count lives in the shared registration state: a
 * turn taken here raises it, and a 200 from the superior, handled on the receiving side, resets
 * it. After a loss this timer only clears the state; the register timer then finds a REGISTER due.
 */
#include <chrono>

#include "core/runtime.h"
#include "gb28181/up/messages.h"
#include "gb28181/up/state.h"
#include "gb28181/up/timed_task.h"
#include "gb28181/up/transport.h"
#include "logger/log.h"

namespace zeri::gb28181::up::timed_task {
ZLOG_FILE_TARGET()

void start_keep_alive() {
    auto c = cascade_settings();
    if (!c) {
        ZLOG_WARN("can not get gbconfig in device regist task");
        ZLOG_ERROR(
            "Meet error when start send keep alive message to super gb28181 platform task: can not read the configuration of gb28181");
        return;
    }
    const auto period = std::chrono::seconds(std::max<std::uint32_t>(c->keep_alive_interval, 1));
    runtime::every(period, std::nullopt, [c = *c]() -> runtime::Task<void> {
        auto& info = GB28181_REGIST_TO_SUPER_INFO();
        // The turn is counted before the message is built, so one that cannot be made counts as
        // unanswered too.
        const auto turn = info.take_keep_alive_turn();
        if (turn == RegistToSuperInfo::KeepAlive::not_registered) co_return;
        if (turn == RegistToSuperInfo::KeepAlive::lost) {
            // The superior went away or forgot us: register again from scratch.
            info.clear();
            ZLOG_WARN("the super platform answered no keep alive {} times, regist to it again", kMaxUnansweredKeepAlives);
            co_return;
        }
        auto m = make_keep_alive(c, Fresh::make());
        if (!m) {
            ZLOG_WARN("We meet exception when make sip keep alive request : {}", m.error());
            co_return;
        }
        send_request(c, *m);
    });
}

}  // namespace zeri::gb28181::up::timed_task
