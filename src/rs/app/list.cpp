/*
 * Lists the applications of one type by relaying the query to the configuration server and mapping
 * the outcome with a list rule.
 */
#include <string>

#include "logger/log.h"
#include "net/extract.h"
#include "net/url.h"
#include "rs/app/common.h"
#include "rs/app/handlers.h"

ZLOG_FILE_TARGET()

namespace zeri::rs::app {

namespace {

const RelayRule kListRelay{
    .kind = relay::Kind::List,
    .texts = {.not_json = "get app list failed", .failed = "get app list failed,internal error"},
};

}  // namespace

net::Task<net::Response> get_app_list(net::Request& req) {
    auto query = net::query_record<TypeQuery>(req);
    if (!query) co_return std::move(query.error());
    // The default covers an absent type only: a field holding an empty string stays empty and gets
    // the 404 below, as does "Live", since the comparison is case-sensitive.
    const std::string type = query->type.value_or("live");
    if (type != "live" && type != "vod") co_return net::reply_message(404, "the app type is not supported");

    auto answer = co_await ask_config_server(*req.context, net::GET, "v1/cs/apps?type=" + net::encode_query_value(type),
                                             std::nullopt, kLogTarget);
    co_return relay_reply(answer, kListRelay);
}

}  // namespace zeri::rs::app
