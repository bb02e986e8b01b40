/*
 * Starts a stored source on the engine at a client's request. Both documents are read and the
 * stream is posted before the reply, so the client learns whether the stream started. The forwards
 * follow in a spawned task whose failures do not change the 200. The application's "static"
 * setting is not looked at, so on-demand sources can be started this way too.
 */
#include <functional>

#include <boost/json.hpp>

#include "core/runtime.h"
#include "logger/log.h"
#include "rs/app/common.h"
#include "rs/relay.h"
#include "rs/source/common.h"
#include "rs/source/handlers.h"
#include "rs/stream/engine_start.h"

ZLOG_FILE_TARGET()

namespace zeri::rs::source {

// Takes the context by value because start_forwards only refers to it: the copy lives in this
// coroutine for as long as the forwards are being started.
net::Task<void> let_engine_start_forward(core::Context ctx, boost::json::object app_doc, std::string app_name,
                                         std::string source_name) {
    co_await start_forwards(ctx, std::move(app_doc), std::move(app_name), std::move(source_name), kLogTarget);
}

net::Task<net::Response> start_source(net::Request& req) {
    constexpr std::string_view kFailed = "start source fail,internal error!";
    constexpr std::string_view kMissing = "the app referred is not exist!";
    auto names = path_names(req, "source_name");
    if (!names) co_return net::reply_message(404, kMissing);

    auto app_doc = co_await app::get_app_info(*req.context, names->app);
    if (!app_doc) co_return net::reply_message(500, kFailed);
    auto source = co_await get_source_info(*req.context, names->app, names->item);
    if (!source) co_return net::reply_message(500, kFailed);

    // The document is copied here since the forwards task below still needs it.
    auto status = co_await stream::let_engine_start_stream(*req.context, *app_doc, std::move(*source));
    if (status == 404) co_return net::reply_message(404, kMissing);
    if (status != 200) co_return net::reply_message(500, kFailed);
    std::function<net::Task<void>()> task = [ctx = *req.context, doc = std::move(*app_doc), app = names->app,
                                             name = names->item] {
        // The captures are const inside the lambda, so the document is copied into the call and
        // not moved.
        return let_engine_start_forward(ctx, doc, app, name);
    };
    co_await runtime::spawn_here(std::move(task));
    co_return net::reply_message(200, "start source success!");
}

}  // namespace zeri::rs::source
