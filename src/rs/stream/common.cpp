#include "rs/stream/common.h"

#include "logger/log.h"
#include "rs/relay.h"

ZLOG_TARGET("zeri::rs::stream::common")

namespace zeri::rs::stream {

net::Task<void> let_engine_stop_stream(std::string app_name, std::string stream_name) {
    // the client writes the send, no-answer and non-200 lines; nothing else is left to do
    Call request{.method = net::DELETE,
                        .url = engine_streams_url(app_name, stream_name),
                        .peer = kEngineServer,
                        .log_target = kLogTarget,
                        .warn_peer = kEngineServerTypo};
    co_await relay_call(std::move(request));
}

}  // namespace zeri::rs::stream
