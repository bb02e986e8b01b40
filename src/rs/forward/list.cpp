/*
 * Lists the forwards configured for an application. It checks the query and the app name, fetches
 * the records from the configuration server, and replies with those that keep_configured accepts,
 * unchanged.
 */
#include "logger/log.h"
#include "net/extract.h"
#include "rs/forward/common.h"
#include "util/text.h"
#include "rs/forward/filters.h"
#include "rs/forward/handlers.h"
#include "rs/relay.h"

ZLOG_FILE_TARGET()

namespace zeri::rs::forward {

net::Task<net::Response> get_forward_list(net::Request& req) {
    auto query = net::query_record<ForwardQuery>(req);
    if (!query) co_return std::move(query.error());
    // An empty protocol is refused like an absent one, because a filter with an empty text would
    // be off.
    if (!query->protocol || query->protocol->empty())
        co_return net::reply_message(400, "the query parameter 'protocol' is needed");
    auto app = path_name(req, "app_name");
    if (!app) co_return net::reply_message(404, "the app is not exist");

    Call request{
        .method = net::GET,
        .url = config_app_url(*req.context, *app, "forwards"),
        .body = std::nullopt,
        .log_target = kLogTarget,
    };
    auto answer = co_await relay::send(relay::kConfigServer, *req.context, std::move(request));
    auto body = read_answer(answer, {.not_json = "get forward list failed",
                                     .failed = "get forward list failed,internal error",
                                     .not_found = "the app is not exist"});
    if (!body) co_return std::move(body.error());

    boost::json::array kept;
    // A body or list of another type gives an empty list here, where the instance list answers 500
    // for a body of the wrong type.
    const auto* records = body->is_object() ? body->get_object().if_contains("list") : nullptr;
    if (records && records->is_array()) {
        // keep_configured expects the protocol already in upper case, so it is converted once
        // before the loop; "rtmp" is passed as "RTMP".
        const std::string protocol = util::to_upper(*query->protocol);
        for (const auto& record : records->get_array())
            if (keep_configured(record, protocol, query->stream_name, query->target_host))
                kept.push_back(record);
    }
    co_return net::reply_list(kept);
}

}  // namespace zeri::rs::forward
