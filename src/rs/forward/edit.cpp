#include "logger/log.h"
#include "rs/forward/change.h"
#include "rs/forward/handlers.h"

ZLOG_FILE_TARGET()

namespace zeri::rs::forward {

net::Task<net::Response> edit_forward(net::Request& req) {
    // an edit never keeps a 409: the forward must exist already
    static constexpr Route kEdit{
        .add = false,
        .ok = "edit forward success",
        .not_found = "the app or forward is not exist",
        .failed = "edit forward failed,internal error",
        .conflict = std::nullopt,
        .log_target = kLogTarget,
    };
    co_return co_await change_forward(req, kEdit);
}

}  // namespace zeri::rs::forward
