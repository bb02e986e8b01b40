/*
 * Starts a forward that is already configured. Both path names are checked, then
 * start_stored_forward yields either a StartFailure or a status number, and the handler turns each
 * into a reply with its own text.
 */
#include "logger/log.h"
#include "rs/forward/common.h"
#include "rs/forward/handlers.h"
#include "rs/relay.h"

ZLOG_FILE_TARGET()

namespace zeri::rs::forward {

net::Task<net::Response> start_forward(net::Request& req) {
    constexpr std::string_view kNotFound = "the app or stream referred is not exist!";
    constexpr std::string_view kInvalid = "invalid forward info!";
    auto app = path_name(req, "app_name");
    auto forward = path_name(req, "forward_name");
    if (!app || !forward) co_return net::reply_message(404, kNotFound);

    auto started = co_await start_stored_forward(*req.context, *app, *forward, std::nullopt, kLogTarget);
    if (!started) {
        // Invalid leaves the switch for the reply below it, so a failure value outside these cases
        // would still be answered with a 500.
        switch (started.error()) {
            case StartFailure::NoApp: co_return net::reply_message(500, "can not read the app info!");
            case StartFailure::NoForward: co_return net::reply_message(500, "can not read the forward info!");
            case StartFailure::Invalid: break;
        }
        co_return net::reply_message(500, kInvalid);
    }
    // an engine that cannot be reached is folded into this route's own failure text
    switch (*started) {
        // Only 200 and 404 keep their status; a 503, for instance, reaches the client as a 500.
        case 200: co_return net::reply_message(200, "start forward success!");
        case 404: co_return net::reply_message(404, kNotFound);
        default: co_return net::reply_message(500, "start forward fail,Internal error!");
    }
}

}  // namespace zeri::rs::forward
