/*
 * Removes a stored source from the configuration server and, once that has succeeded, spawns a
 * task that stops the engine's stream of the same name. The reply is made from the configuration
 * server's answer alone, so the outcome of the stop never reaches the client.
 */
#include <functional>

#include "core/runtime.h"
#include "logger/log.h"
#include "rs/relay.h"
#include "rs/source/common.h"
#include "rs/source/handlers.h"
#include "rs/stream/common.h"

ZLOG_FILE_TARGET()

namespace zeri::rs::source {


net::Task<net::Response> delete_source(net::Request& req) {
    constexpr relay::Texts kTexts{.ok = "delete source success",
                                  .failed = "delete source failed,internal error",
                                  .not_found = "the source is not exist"};
    auto names = path_names(req, "source_name");
    if (!names) co_return net::reply_message(404, kTexts.not_found);

    // this line has always been written without the verb
    Call request{.method = net::DELETE,
                 .url = config_source_url(*req.context, names->app, names->item),
                 .log_target = kLogTarget,
                 .send_line = relay::SendLine::WithoutVerb};
    auto answer = co_await relay::send(relay::kConfigServer, *req.context, std::move(request));
    // A missing answer or another status, 404 included, leaves the engine's stream alone.
    if (answer && answer->status == 200) {
        // on-demand applications get the stop too: the engine may be running the stream anyway
        std::function<net::Task<void>()> task = [ctx = *req.context, app = names->app, name = names->item] {
            // The closure owns copies of the context and names, and the coroutine takes its
            // arguments by value, so the stop does not depend on the request still being there.
            return stream::let_engine_stop_stream(ctx, app, name);
        };
        co_await runtime::spawn_here(std::move(task));
    }
    co_return reply_action(answer, kTexts);
}

}  // namespace zeri::rs::source
