#include "logger/log.h"
#include "rs/stream/handlers.h"
#include "rs/relay.h"

ZLOG_TARGET("zeri::rs::stream::stop")

namespace zeri::rs::stream {

net::Task<net::Response> stop_stream(net::Request& req) {
    constexpr relay::ActionTexts kTexts{.ok = "stop stream success!",
                                        .not_found = "the stream referred is not exist!",
                                        .failed = "stop stream fail,internal error!"};
    auto names = relay::path_names(req, "stream_name");
    if (!names) co_return net::reply_message(404, kTexts.not_found);

    relay::Call request{.method = net::DELETE,
                        .url = relay::engine_streams_url(names->app, names->item),
                        .peer = relay::kEngineServer,
                        .log_target = kLogTarget};
    auto answer = co_await relay::call(std::move(request));
    co_return relay::reply_action(answer, kTexts);
}

}  // namespace zeri::rs::stream
