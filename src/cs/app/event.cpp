#include "common/event_file.h"
#include "cs/app/event_records.h"
#include "logger/log.h"
#include "net/extract.h"
#include "net/http.h"
#include "net/list_reply.h"
#include "net/url.h"

namespace zeri::cs::app {
ZLOG_FILE_TARGET()

// The query refusal is the framework's; a name that could leave the event tree reads as a
// missing file, which this route answers with an empty list like any other. A busy day's file
// runs to hundreds of megabytes: it is read on the blocking pool while the list goes out.
net::Task<net::Response> get_event(net::Request& req) {
    auto q = net::query_record<EventInfo>(req);
    if (!q) co_return std::move(q.error());

    auto query = EventQuery::of(q->category, net::percent_decode(req.param("app_name")), q->stream_name, q->date,
                                q->start_time, q->end_time, q->sid.value_or(""), q->remote_host.value_or(""),
                                q->protocol.value_or(""), q->only_warn_log.value_or(true));
    if (!query) co_return net::reply_list(boost::json::array{});
    auto head_first = [path = query->path()] { return common::event_list_by_steps(path); };
    auto steps = common::event_list_steps(std::move(*query));
    auto reply = co_await net::reply_list_steps(std::move(steps), req.client_left, std::move(head_first));
    co_return reply;
}

}  // namespace zeri::cs::app
