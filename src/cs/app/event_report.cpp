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

    // A busy day's file runs to hundreds of megabytes: read a slice at a time with the other passes
    // through days, and no further once the client has gone.
    auto pass = EventReportPass::of("Process", net::percent_decode(req.param("app_name")), q->stream_name, q->date);
    std::optional<boost::json::object> report;
    if (pass) {
        auto shared = std::make_shared<EventReportPass>(std::move(*pass));
        auto slice = [shared] { return shared->step(); };
        if (!co_await net::run_slices(std::move(slice), net::Pool::EventDay, req.client_left))
            co_return net::reply_none();
        report = std::move(*shared).report();
    }
    if (!report) co_return reply_failure(404, "can not generate HLS report for this stream");

    boost::json::object o;
    o["code"] = 200;
    o["report"] = std::move(*report);
    co_return net::reply_json(200, o);
}

}  // namespace zeri::cs::app
