#include "cs/app/event_records.h"
#include "logger/log.h"
#include "net/extract.h"
#include "net/http.h"
#include "net/url.h"

namespace zeri::cs::app {
ZLOG_FILE_TARGET()

// The query refusal is the framework's; a name that could leave the event tree reads as a
// missing file, which this route answers with an empty list like any other.
net::Task<net::Response> get_event(net::Request& req) {
    auto q = net::query_record<EventInfo>(req);
    if (!q) co_return std::move(q.error());

    auto events = query_event(q->category, net::percent_decode(req.param("app_name")), q->stream_name, q->date, q->start_time,
                              q->end_time, q->sid.value_or(""), q->remote_host.value_or(""),
                              q->protocol.value_or(""), q->only_warn_log.value_or(true));

    boost::json::array list;
    list.reserve(events.size());
    for (const auto& e : events) list.push_back(json::write_record(e));
    co_return net::reply_list(list);
}

}  // namespace zeri::cs::app
