/*
 * Shows one stream of an application as the engine reports it. The engine is asked directly, not
 * the configuration server, so the answer describes the running stream and not the stored source.
 */
#include <boost/json.hpp>

#include "logger/log.h"
#include "rs/stream/handlers.h"
#include "rs/relay.h"

ZLOG_FILE_TARGET()

namespace zeri::rs::stream {

net::Task<net::Response> get_stream_info(net::Request& req) {
    constexpr std::string_view kMissing = "the app or stream is not exist";
    auto names = path_names(req, "stream_name");
    if (!names) co_return net::reply_message(404, kMissing);

    Call request{
        .method = net::GET, .url = engine_streams_url(*req.context, names->app, names->item), .log_target = kLogTarget};
    auto answer = co_await relay::send(relay::kEngineServer, *req.context, std::move(request));
    auto body = read_answer(answer, {.not_json = "get stream info failed",
                                     .failed = "get stream info failed,internal error",
                                     .not_found = kMissing});
    if (!body) co_return std::move(body.error());
    // Starts out as JSON null and stays so when the answer is no object or has no "data"; the
    // client then gets a normal reply with null data.
    boost::json::value data;
    if (auto* top = body->if_object())
        if (auto* d = top->if_contains("data")) data = *d;
    co_return net::reply_data(data);
}

}  // namespace zeri::rs::stream
