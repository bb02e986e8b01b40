/*
 * Asks the configuration server for a channel's plans and returns them sorted, with
 * plan_list_reply working on the answer alone, apart from the request.
 */
#include "logger/log.h"
#include "rs/vlive/handlers.h"
#include "rs/vlive/relay.h"

ZLOG_FILE_TARGET()

namespace zeri::rs::vlive {

// The channel's plans, sorted by their start.
net::Task<net::Response> get_plan_list(net::Request& req) {
    auto answer = co_await ask_vplan(req, "v1/cs/vplan/list/{channel_id}", kLogTarget);
    if (!answer) co_return std::move(answer.error());
    co_return plan_list_reply(*answer);
}

net::Response plan_list_reply(const Answer& answer) {
    constexpr std::string_view kShortFailure = "get virtual broadcast plan list failed";
    auto body = read_answer(answer, {.not_json = kShortFailure,
                                     .failed = "get virtual broadcast plan list failed,internal error",
                                     .not_found = "the broadcast channel is not exist"});
    if (!body) return std::move(body.error());
    boost::json::array plans;
    // An object without a `list` array, or a null body, counts as no plans and gives an empty
    // list; an array, text or number gets the 500 below.
    if (auto* obj = body->if_object()) {
        // The array is moved out of the body, which is not read again.
        if (auto* list = obj->if_contains("list"); list && list->is_array()) plans = std::move(list->get_array());
    } else if (!body->is_null()) {
        // an answer that can be no plan list at all
        return net::reply_message(500, kShortFailure);
    }
    sort_plans(plans);
    return net::reply_list(plans);
}

}  // namespace zeri::rs::vlive
