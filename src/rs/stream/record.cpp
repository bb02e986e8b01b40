/*
 * Starts and stops the recording of one stream through the engine's "/record" URL for it. Starting
 * first loads the app's document, because the path and segment length come from there;
 * recording_order turns that document into the body that is posted. Stopping needs nothing but the
 * names in the path. Both end in reply_action, which picks one of the texts by the engine's
 * outcome.
 */
#include <boost/json.hpp>

#include "core/json.h"
#include "core/values.h"
#include "logger/log.h"
#include "rs/app/common.h"
#include "rs/relay.h"
#include "rs/stream/handlers.h"

ZLOG_FILE_TARGET()

namespace zeri::rs::stream {

namespace {

constexpr std::string_view kMissing = "the stream referred is not exist!";

}  // namespace

// A stored path "/data" and the app "live" give "/data/live"; with no settings stored the order
// holds "/usr/local/nvr/live" and 10000.
boost::json::object recording_order(const boost::json::object& app_doc, std::string_view app_name) {
    const boost::json::value doc(app_doc);
    // the stored path is taken as written: the engine sees exactly what the operator typed
    std::string path = zeri::core::text_at(doc, {"record", "path"}).value_or("/usr/local/nvr");
    path += '/';
    path += app_name;
    boost::json::object order;
    order["enable"] = true;
    order["path"] = path;
    order["max_segment_duration"] = zeri::core::number_at(doc, {"record", "max_segment_duration"}).value_or(10000);
    return order;
}

net::Task<net::Response> start_recording(net::Request& req) {
    auto names = path_names(req, "stream_name");
    if (!names) co_return net::reply_message(404, kMissing);

    auto app_doc = co_await app::get_app_info(*req.context, names->app);
    // Without the document there is no order to build, so the engine is not called.
    if (!app_doc) {
        ZLOG_WARN("get app info fail : {}", app_doc.error());
        co_return net::reply_message(500, "start record fail,internal error!");
    }
    Call request{.method = net::POST,
                 .url = engine_streams_url(*req.context, names->app, names->item, "/record"),
                 .body = json::compact(recording_order(*app_doc, names->app)),
                 .log_target = kLogTarget};
    auto answer = co_await relay::send(relay::kEngineServer, *req.context, std::move(request));
    co_return reply_action(answer, {.ok = "start record success!",
                                    .failed = "start record fail,internal error!",
                                    .not_found = kMissing});
}

// Deletes the same URL that start_recording posts to, so both must build it alike.
net::Task<net::Response> stop_recording(net::Request& req) {
    auto names = path_names(req, "stream_name");
    if (!names) co_return net::reply_message(404, kMissing);

    Call request{.method = net::DELETE,
                 .url = engine_streams_url(*req.context, names->app, names->item, "/record"),
                 .log_target = kLogTarget};
    auto answer = co_await relay::send(relay::kEngineServer, *req.context, std::move(request));
    co_return reply_action(answer, {.ok = "stop record success!",
                                    .failed = "stop record fail,internal error!",
                                    .not_found = kMissing});
}

}  // namespace zeri::rs::stream
