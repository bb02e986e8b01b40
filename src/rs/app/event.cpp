/*
 * Answers event queries by relaying them as a GET to the configuration server. get_event checks
 * the required keys, builds a fresh query string from the parsed fields and passes it with an
 * EventRelay to relay_event_query, which the event report route uses too. That function checks the
 * application name, sends the call, then either passes the list on as it arrives or reads the
 * whole answer first. missing_query_key has to run before the optional fields are dereferenced.
 */
#include <fmt/format.h>

#include "logger/log.h"
#include "net/extract.h"
#include "net/url.h"
#include "rs/app/report_handlers.h"
#include "rs/relay.h"
#include "util/names.h"

namespace zeri::rs::app {

std::optional<net::Response> missing_query_key(std::initializer_list<std::pair<std::string_view, bool>> keys) {
    for (const auto& [key, present] : keys)
        if (!present) return net::reply_message(400, fmt::format("the query parameter {} is missing", key));
    return std::nullopt;
}

net::Task<net::Response> relay_event_query(const core::Context& ctx, std::string app_param, std::string query,
                                           EventRelay what) {
    // Only a plain name goes into the path, so a decoded "/" can never reach another route.
    const std::string app_name = net::percent_decode(app_param);
    if (!util::is_valid_name(app_name)) co_return net::reply_message(404, "the app referred is not exist");

    // Only client_left is moved out of what here; whole_answer and log_target are still read after
    // the call.
    Call call{
        .method = net::GET,
        .url = config_app_url(ctx, app_name, what.route) + "?" + query,
        .log_target = what.log_target,
        // a busy day's list is passed on while it arrives
        .ok_body = what.whole_answer ? relay::OkBody::Read : relay::OkBody::Open,
        .client_left = std::move(what.client_left),
    };
    auto answer = co_await relay::send(relay::kConfigServer, ctx, std::move(call));
    const relay::Texts texts{.not_json = "get event list failed",
                             .failed = "get app event failed,internal error",
                             .not_found = "the app referred is not exist"};
    // Has to agree with ok_body above: an answer left open goes to pass_list, one read in full
    // goes to read_answer.
    if (!what.whole_answer) {
        auto reply = co_await relay::pass_list(relay::kConfigServer, std::move(answer), texts, what.log_target);
        co_return reply;
    }
    auto body = read_answer(answer, texts);
    if (!body) co_return std::move(body.error());
    co_return net::reply_json(200, *body);
}

ZLOG_FILE_TARGET()

namespace {
// Encodes the value but not the key, so keys have to be plain literals. On an empty query,
// stream_name with "a" gives stream_name=a; category with "b" then makes it
// stream_name=a&category=b.
void append(std::string& query, std::string_view key, std::string_view value) {
    if (!query.empty()) query += '&';
    query += key;
    query += '=';
    query += net::encode_query_value(value);
}
}  // namespace

net::Task<net::Response> get_event(net::Request& req) {
    auto q = net::query_record<EventInfo>(req);
    if (!q) co_return std::move(q.error());
    // The dereferences below rely on these five checks. They test has_value alone, so a field
    // holding an empty string passes and is sent on empty.
    if (auto refused = missing_query_key({{"stream_name", q->stream_name.has_value()},
                                          {"category", q->category.has_value()},
                                          {"date", q->date.has_value()},
                                          {"start_time", q->start_time.has_value()},
                                          {"end_time", q->end_time.has_value()}}))
        co_return std::move(*refused);

    std::string query;
    append(query, "stream_name", *q->stream_name);
    append(query, "category", *q->category);
    append(query, "date", *q->date);
    append(query, "start_time", *q->start_time);
    append(query, "end_time", *q->end_time);
    // empty filters are left out so the configuration server applies none
    if (q->sid && !q->sid->empty()) append(query, "sid", *q->sid);
    if (q->remote_host && !q->remote_host->empty()) append(query, "remote_host", *q->remote_host);
    if (q->protocol && !q->protocol->empty()) append(query, "protocol", *q->protocol);
    // Tests whether the flag was given, not whether it is true, so an explicit false is sent as
    // false and not dropped like the empty filters.
    if (q->only_warn_log) append(query, "only_warn_log", *q->only_warn_log ? "true" : "false");

    // Named first: g++ 12 destroys a temporary handed to a coroutine inside co_await twice.
    EventRelay what{.route = "event", .whole_answer = false, .log_target = kLogTarget, .client_left = req.client_left};
    co_return co_await relay_event_query(*req.context, req.param("app_name"), std::move(query), std::move(what));
}

}  // namespace zeri::rs::app
