/*
 * Adds a forward by handing change_forward a fixed Route, whose log_target needs static lifetime
 * because the follow-up task keeps only a view of it.
 */
#include "logger/log.h"
#include "rs/forward/change.h"
#include "rs/forward/handlers.h"

ZLOG_FILE_TARGET()

namespace zeri::rs::forward {

net::Task<net::Response> add_forward(net::Request& req) {
    static constexpr Route kAdd{
        .add = true,
        .ok = "add forward success",
        .not_found = "the app is not exist",
        .failed = "add forward failed,internal error",
        .conflict = "duplicated forward name!",
        .log_target = kLogTarget,
    };
    co_return co_await change_forward(req, kAdd);
}

}  // namespace zeri::rs::forward
