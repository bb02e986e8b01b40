/*
 * Stops one stream by sending a DELETE for its engine URL and answering with one of three fixed
 * texts.
 */
#include "logger/log.h"
#include "rs/stream/handlers.h"
#include "rs/relay.h"

ZLOG_FILE_TARGET()

namespace zeri::rs::stream {

net::Task<net::Response> stop_stream(net::Request& req) {
    constexpr relay::Texts kTexts{.ok = "stop stream success!",
                                  .failed = "stop stream fail,internal error!",
                                  .not_found = "the stream referred is not exist!"};
    auto names = path_names(req, "stream_name");
    // Unusable path names get the same text as a stream the engine reports missing, and nothing is
    // sent.
    if (!names) co_return net::reply_message(404, kTexts.not_found);

    Call request{.method = net::DELETE,
                 .url = engine_streams_url(*req.context, names->app, names->item),
                 .log_target = kLogTarget};
    auto answer = co_await relay::send(relay::kEngineServer, *req.context, std::move(request));
    co_return reply_action(answer, kTexts);
}

}  // namespace zeri::rs::stream
