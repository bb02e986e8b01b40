/*
 * Deletes a forward from the configuration server and, when that answers 200, has its running
 * instance stopped on the engine. The stop runs as a separate task, and the reply depends on the
 * configuration server's answer alone. After another status or no answer the engine is not called,
 * so a forward that may still be stored keeps running.
 */
#include <functional>

#include "core/runtime.h"
#include "logger/log.h"
#include "rs/forward/common.h"
#include "rs/forward/handlers.h"
#include "rs/relay.h"

ZLOG_FILE_TARGET()

namespace zeri::rs::forward {

namespace {

// Drops the engine's status, as the spawned task has to return nothing.
net::Task<void> stop_deleted_forward(core::Context ctx, std::string app_name, std::string forward_name) {
    (void)co_await let_engine_stop_forward(std::move(ctx), std::move(app_name), std::move(forward_name));
}

}  // namespace

net::Task<net::Response> delete_forward(net::Request& req) {
    constexpr std::string_view kNotFound = "the forward is not exist";
    auto app = path_name(req, "app_name");
    auto forward = path_name(req, "forward_name");
    // A bad name in either place gets the same text as a forward that is not found.
    if (!app || !forward) co_return net::reply_message(404, kNotFound);

    Call request{
        .method = net::DELETE,
        .url = config_app_url(*req.context, *app, "forwards/" + segment(*forward)),
        .body = std::nullopt,
        .log_target = kLogTarget,
    };
    auto answer = co_await relay::send(relay::kConfigServer, *req.context, std::move(request));
    if (answer && answer->status == 200) {
        // The context and both names are copied, so the task does not depend on req.
        std::function<net::Task<void>()> task = [ctx = *req.context, a = *app, f = *forward] {
            return stop_deleted_forward(ctx, a, f);
        };
        co_await runtime::spawn_here(std::move(task));
    }
    co_return reply_action(answer, {.ok = "delete forward success",
                                    .failed = "delete forward failed,internal error",
                                    .not_found = kNotFound});
}

}  // namespace zeri::rs::forward
