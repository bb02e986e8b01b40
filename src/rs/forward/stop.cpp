/*
 * Asks the engine to stop a forward and maps the resulting status to a reply. Unlike the start
 * route, it reads no failure kinds, only a status number.
 */
#include "logger/log.h"
#include "rs/forward/common.h"
#include "rs/forward/handlers.h"
#include "rs/relay.h"

ZLOG_FILE_TARGET()

namespace zeri::rs::forward {

net::Task<net::Response> stop_forward(net::Request& req) {
    constexpr std::string_view kNotFound = "the app referred is not exist!";
    auto app = path_name(req, "app_name");
    auto forward = path_name(req, "forward_name");
    // Both names must be present from here on, since they are dereferenced and moved from below.
    if (!app || !forward) co_return net::reply_message(404, kNotFound);

    // an engine that cannot be reached is folded into this route's own failure text
    switch (co_await let_engine_stop_forward(*req.context, std::move(*app), std::move(*forward))) {
        case 200: co_return net::reply_message(200, "stop forward success!");
        case 404: co_return net::reply_message(404, kNotFound);
        default: co_return net::reply_message(500, "stop forward fail,internal error!");
    }
}

}  // namespace zeri::rs::forward
