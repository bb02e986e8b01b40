#include "rs/stream/common.h"

#include "logger/log.h"
#include "rs/relay.h"

ZLOG_FILE_TARGET()

namespace zeri::rs::stream {

net::Task<void> let_engine_stop_stream(core::Context ctx, std::string app_name, std::string stream_name) {
    // the client writes the send, no-answer and non-200 lines; nothing else is left to do
    Call request{.method = net::DELETE,
                 .url = engine_streams_url(ctx, app_name, stream_name),
                 .log_target = kLogTarget,
                 .warn_peer = kEngineServerTypo};
    co_await relay::send(relay::kEngineServer, ctx, std::move(request));
}

}  // namespace zeri::rs::stream
