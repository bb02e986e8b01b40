/*
 * Replaces a stored source on the configuration server and then has the engine take up the new
 * version in a spawned task. The task reads the application and the source back from the
 * configuration server, so it must not start before the PUT has succeeded. Its failures are logged
 * and do not change the reply.
 */
#include <functional>

#include "core/json.h"
#include "core/runtime.h"
#include "logger/log.h"
#include "rs/relay.h"
#include "rs/source/common.h"
#include "rs/source/handlers.h"

ZLOG_FILE_TARGET()

namespace zeri::rs::source {


// Sends no stop of its own: it runs the shared start steps under this file's log target.
net::Task<void> let_engine_restart_stream_and_forward(const core::Context& context, std::string app_name,
                                                     std::string source_name) {
    co_await start_stream_and_forwards(context, std::move(app_name), std::move(source_name), kLogTarget);
}

net::Task<net::Response> edit_source(net::Request& req) {
    constexpr relay::Texts kTexts{.ok = "edit source success",
                                  .failed = "edit source failed,internal error",
                                  .not_found = "the app is not exist"};
    auto names = path_names(req, "source_name");
    if (!names) co_return net::reply_message(404, kTexts.not_found);
    // The name comes from the path, so the body needs no source_name, and one that is present is
    // passed on unchecked.
    auto body = read_source_body(req, false);
    if (!body) co_return std::move(body.error());

    // The body is written out again from the parsed value, so the server gets compact JSON and not
    // the client's exact text.
    Call request{.method = net::PUT,
                 .url = config_source_url(*req.context, names->app, names->item),
                 .body = json::compact(*body),
                 .log_target = kLogTarget};
    auto answer = co_await relay::send(relay::kConfigServer, *req.context, std::move(request));
    if (answer && answer->status == 200) {
        // The task's coroutine takes the context by reference, so what req.context points to must
        // stay alive until the task ends; the names are copied.
        std::function<net::Task<void>()> task = [context = req.context, app = names->app, name = names->item] {
            return let_engine_restart_stream_and_forward(*context, app, name);
        };
        co_await runtime::spawn_here(std::move(task));
    }
    co_return reply_action(answer, kTexts);
}

}  // namespace zeri::rs::source
