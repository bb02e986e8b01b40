#include "cs/app/event_records.h"
#include "logger/log.h"
#include "net/blocking.h"
#include "net/extract.h"
#include "net/http.h"
#include "net/url.h"

namespace zeri::cs::app {
ZLOG_FILE_TARGET()

namespace {
// This route's failures carry the key "messge", which the REST server and console read as is.
net::Response reply_failure(unsigned code, std::string_view text) {
    boost::json::object o;
    o["code"] = code;
    o["messge"] = text;
    return net::reply_json(code, o);
}
}  // namespace

net::Task<net::Response> get_event_report(net::Request& req) {
    auto q = net::query_record<ReportEventInfo>(req);
    if (!q) co_return std::move(q.error());
    if (q->category != "Process") co_return reply_failure(500, "only Process category support HLS report");

    // A busy day's file runs to hundreds of megabytes: read with the other passes through days.
    auto read = [app = net::percent_decode(req.param("app_name")), stream = q->stream_name, date = q->date] {
        return query_event_report("Process", app, stream, date);
    };
    auto report = co_await net::run_blocking(std::move(read), net::Pool::EventDay);
    if (!report) co_return reply_failure(404, "can not generate HLS report for this stream");

    boost::json::object o;
    o["code"] = 200;
    o["report"] = std::move(*report);
    co_return net::reply_json(200, o);
}

}  // namespace zeri::cs::app
