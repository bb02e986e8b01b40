#include <functional>

#include "core/runtime.h"
#include "logger/log.h"
#include "rs/forward/common.h"
#include "rs/forward/handlers.h"
#include "rs/relay.h"

ZLOG_TARGET("zeri::rs::forward::delete")

namespace zeri::rs::forward::delete_ {

namespace {


net::Task<void> stop_deleted_forward(std::string app_name, std::string forward_name) {
    (void)co_await common::let_engine_stop_forward(std::move(app_name), std::move(forward_name));
}

}  // namespace

net::Task<net::Response> delete_forward(net::Request& req) {
    constexpr std::string_view kNotFound = "the forward is not exist";
    auto app = relay::path_name(req, "app_name");
    auto forward = relay::path_name(req, "forward_name");
    if (!app || !forward) co_return net::reply_message(404, kNotFound);

    relay::Call request{
        .method = net::DELETE,
        .url = relay::config_app_url(*app, "forwards/" + relay::segment(*forward)),
        .body = std::nullopt,
        .peer = relay::kConfigServer,
        .log_target = kLogTarget,
    };
    auto answer = co_await relay::call(std::move(request));
    if (answer && answer->status == 200) {
        std::function<net::Task<void>()> task = [a = *app, f = *forward] { return stop_deleted_forward(a, f); };
        co_await runtime::spawn_here(std::move(task));
    }
    co_return relay::reply_action(answer, {.ok = "delete forward success",
                                           .not_found = kNotFound,
                                           .failed = "delete forward failed,internal error"});
}

}  // namespace zeri::rs::forward::delete_
