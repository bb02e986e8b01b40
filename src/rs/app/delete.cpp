#include <functional>
#include <string>

#include "core/runtime.h"
#include "logger/log.h"
#include "net/client.h"
#include "net/url.h"
#include "rs/app/common.h"
#include "rs/app/handlers.h"
#include "rs/relay.h"

ZLOG_FILE_TARGET()

namespace zeri::rs::app {

namespace {

constexpr std::string_view kAppReferredNotExist = "the application referred is not exist";

const RelayRule kDeleteRelay{
    .texts = {.ok = "delete app success", .failed = "delete application failed,internal error",
              .not_found = kAppReferredNotExist},
};

}  // namespace

net::Task<void> let_engine_delete_app(core::Context ctx, std::string app_name) {
    Call call{
        .method = net::DELETE,
        .url = ctx.engine_root + "v1/applications/" + net::encode_segment(app_name),
        .log_target = kLogTarget,
        .warn_peer = kEngineServerTypo,
    };
    // one attempt: the client has its answer already, and send() logs every outcome
    auto outcome = co_await relay::send(relay::kEngineServer, ctx, std::move(call));
    (void)outcome;
}

net::Task<net::Response> delete_app(net::Request& req) {
    auto name = app_name_param(req);
    if (!name) co_return net::reply_message(404, kAppReferredNotExist);

    auto answer = co_await ask_config_server(*req.context, net::DELETE, "v1/cs/apps/" + net::encode_segment(*name),
                                             std::nullopt, kLogTarget);
    // only a confirmed deletion reaches the engine
    if (answer && answer->status == 200) {
        // a named function object: g++ 12 mishandles capturing temporaries inside co_await
        std::function<runtime::Task<void>()> task = std::bind(let_engine_delete_app, *req.context, *name);
        co_await runtime::spawn_here(std::move(task));
    }
    co_return relay_reply(answer, kDeleteRelay);
}

}  // namespace zeri::rs::app
