#include "rs/stream/engine_start.h"

#include <chrono>

#include "core/json.h"
#include "engine/stream_group.h"
#include "logger/log.h"
#include "net/client.h"
#include "net/url.h"
#include "util/mask_url.h"
#include "util/names.h"

ZLOG_TARGET("zeri::rs::stream::common")

namespace zeri::rs::stream {

namespace {
constexpr auto kEngineDeadline = std::chrono::seconds(7);
}  // namespace

net::Task<unsigned> let_engine_start_stream(const core::Context& context, boost::json::object app_doc,
                                            boost::json::object source) {
    std::string app;
    if (auto it = app_doc.find("name"); it != app_doc.end() && it->value().is_string()) app = it->value().get_string();
    if (!util::is_valid_name(app)) {
        // the name ends up in the engine's URL path; compact JSON keeps odd bytes readable
        ZLOG_ERROR("can not start stream on engine, the application name is invalid : {}",
                   json::compact(boost::json::value(app)));
        co_return 500u;
    }
    auto group = engine::build_single_stream_group(app_doc, std::move(source));
    if (!group) {
        ZLOG_ERROR("can not build the stream group of application {} : {}", app, group.error());
        co_return 500u;
    }

    net::ClientRequest req;
    req.method = net::POST;
    req.url = context.engine_root + "v1/applications/" + net::encode_segment(app) + "/streams";
    req.json_body = json::compact(*group);
    req.deadline = kEngineDeadline;
    req.peer = "Orvane Engine Server";
    req.log_target = kLogTarget;
    // the body goes out unchanged; only its log line hides credentials
    req.info_after_send = json::compact(util::masked_for_log(*group));
    auto answer = co_await net::send(std::move(req));
    if (!answer) co_return 500u;  // logged by the client
    co_return answer->status;
}

}  // namespace zeri::rs::stream
