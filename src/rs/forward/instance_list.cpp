/*
 * Answers the query for an application's running forward instances by asking the engine and
 * filtering what it returns. The query and the app name are checked before the request goes out,
 * and read_answer turns an unusable answer into the error reply. The instances under data.list of
 * a good body pass through keep_instance one by one, and the survivors form the reply.
 */
#include "logger/log.h"
#include "net/extract.h"
#include "rs/forward/common.h"
#include "rs/forward/filters.h"
#include "rs/forward/handlers.h"
#include "rs/relay.h"

ZLOG_FILE_TARGET()

namespace zeri::rs::forward {

net::Task<net::Response> get_forward_instance_list(net::Request& req) {
    constexpr std::string_view kNotJson = "get forward list failed";
    auto query = net::query_record<StreamQuery>(req);
    if (!query) co_return std::move(query.error());
    auto app = path_name(req, "app_name");
    if (!app) co_return net::reply_message(404, "the app is not exist");

    Call request{
        .method = net::GET,
        .url = engine_forwards_url(*req.context, *app),
        .body = std::nullopt,
        .log_target = kLogTarget,
    };
    auto answer = co_await relay::send(relay::kEngineServer, *req.context, std::move(request));
    auto body = read_answer(answer, {.not_json = kNotJson,
                                     .failed = "get forward list failed,internal error",
                                     .not_found = "the app is not exist"});
    if (!body) co_return std::move(body.error());

    // an answer of another shape than {data: {list: [...]}} is no list of instances at all
    const boost::json::value* data = nullptr;
    // A null body or an object without data leaves the pointer null and ends in a successful empty
    // list; a body that is an array, a number or a text gets the 500.
    if (auto* top = body->if_object()) data = top->if_contains("data");
    else if (!body->is_null()) co_return net::reply_message(500, kNotJson);
    const boost::json::value* instances = nullptr;
    if (data && data->is_object()) instances = data->get_object().if_contains("list");
    else if (data && !data->is_null()) co_return net::reply_message(500, kNotJson);

    boost::json::array kept;
    if (instances && instances->is_array()) {
        // Taken by value: keep_instance renames texts in place, and the renamed copy is then moved
        // into the reply.
        for (auto instance : instances->get_array())
            if (keep_instance(instance, query->stream_name, query->target_host))
                kept.push_back(std::move(instance));
    }
    co_return net::reply_list(kept);
}

}  // namespace zeri::rs::forward
