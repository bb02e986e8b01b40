/*
 * Answers the event report query by checking its three required keys and handing a rebuilt query
 * to relay_event_query, which replies the configuration server's answer whole.
 */
#include "logger/log.h"
#include "net/extract.h"
#include "net/url.h"
#include "rs/app/report_handlers.h"

namespace zeri::rs::app {
ZLOG_FILE_TARGET()

net::Task<net::Response> get_event_report(net::Request& req) {
    auto q = net::query_record<ReportEventInfo>(req);
    if (!q) co_return std::move(q.error());
    if (auto refused = missing_query_key({{"stream_name", q->stream_name.has_value()},
                                          {"category", q->category.has_value()},
                                          {"date", q->date.has_value()}}))
        co_return std::move(*refused);

    // The three dereferences are sound only after the check above. Values are encoded here because
    // relay_event_query puts the string behind the "?" as it stands.
    std::string query = "stream_name=" + net::encode_query_value(*q->stream_name) +
                        "&category=" + net::encode_query_value(*q->category) +
                        "&date=" + net::encode_query_value(*q->date);
    // Named first: g++ 12 destroys a temporary handed to a coroutine inside co_await twice.
    EventRelay what{.route = "eventReport", .whole_answer = true, .log_target = kLogTarget};
    co_return co_await relay_event_query(*req.context, req.param("app_name"), std::move(query), std::move(what));
}

}  // namespace zeri::rs::app
