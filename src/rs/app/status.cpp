#include "logger/log.h"
#include "net/url.h"
#include "rs/app/report_handlers.h"
#include "rs/relay.h"
#include "rs/app/statistic.h"
#include "util/names.h"

namespace zeri::rs::app {
ZLOG_TARGET("zeri::rs::app::statistic");

net::Task<net::Response> get_statistic(net::Request& req) {
    // A name that cannot be an application is one the engine does not know either.
    const std::string app_name = net::percent_decode(req.param("app_name"));
    if (!util::is_valid_name(app_name)) co_return net::reply_data(zero_status());

    Call call{
        .method = net::GET,
        .url = req.context->engine_root + "v1/applications/" + net::encode_segment(app_name) + "/status",
        .log_target = kLogTarget,
    };
    auto answer = co_await relay::send(relay::kEngineServer, *req.context, std::move(call));
    // An application the engine does not know has every counter at 0.
    if (answer && answer->status == 404) co_return net::reply_data(zero_status());
    if (auto refusal = relay::refusal(answer, {.failed = "get data of statistic failed,internal error"}))
        co_return std::move(*refusal);

    auto body = json::parse(answer->body);
    if (!body) co_return net::reply_message(500, "get statistic of app failed");
    auto data = normalize_status(std::move(*body));
    if (!data) {
        ZLOG_WARN("the status of application {} from the engine has no place for its counters", app_name);
        co_return net::reply_message(500, "get statistic of app failed");
    }
    co_return net::reply_data(*data);
}

}  // namespace zeri::rs::app
