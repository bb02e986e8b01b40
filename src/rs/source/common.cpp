/*
 * Shared steps of the source handlers: building the configuration server's URL, checking a posted
 * source, unwrapping a stored one and bringing it up on the engine. The bring-up reads the
 * application document, then the source document, posts the stream and last the forwards, and a
 * failed step ends it. The source name doubles as the engine's stream name, which ties stream and
 * forwards together. The coroutines keep their own copies of the names but only refer to the
 * context and the log target, so both must outlive them.
 */
#include "rs/source/common.h"

#include <vector>

#include "core/json.h"
#include "logger/log.h"
#include "net/extract.h"
#include "rs/app/common.h"
#include "rs/forward/common.h"
#include "rs/relay.h"
#include "rs/stream/engine_start.h"
#include "util/names.h"
#include "util/printable.h"

ZLOG_FILE_TARGET()

namespace zeri::rs::source {

using logger::Level;

std::string config_source_url(const core::Context& ctx, std::string_view app, std::string_view source,
                              std::string_view tail) {
    // The tail is appended as it stands, so it must bring its own slash: source "cam1" with tail
    // "/properties" ends in "sources/cam1/properties".
    return config_app_url(ctx, app, "sources/" + segment(source)) + std::string(tail);
}

std::expected<boost::json::value, net::Response> read_source_body(const net::Request& req, bool needs_name) {
    auto text = net::text_body(req);
    if (!text) return std::unexpected(std::move(text.error()));
    auto body = json::parse(*text);
    if (!body) return std::unexpected(net::reply_message(400, "the request body is invalid!"));
    // Gives null alike for a body that is no object, an absent key and a value that is no string,
    // so {"source_name": 7} is answered as missing, not as invalid. The pointers lead into body,
    // so body may be moved out only after the last check.
    auto text_of = [&](std::string_view key) -> const boost::json::string* {
        auto* o = body->if_object();
        auto* v = o ? o->if_contains(key) : nullptr;
        return v ? v->if_string() : nullptr;
    };
    if (needs_name) {
        auto* name = text_of("source_name");
        if (!name) return std::unexpected(net::reply_message(400, "the property source_name is missing"));
        // the name becomes a file name on the configuration server and a stream name on the engine
        if (!util::is_valid_name(*name)) return std::unexpected(net::reply_message(400, "the property source_name is invalid"));
    }
    auto* url = text_of("source_url");
    if (!url) return std::unexpected(net::reply_message(400, "the property source_url is missing"));
    if (url->empty()) return std::unexpected(net::reply_message(400, "the property source_url is invalid"));
    // The whole body goes back to the caller, so properties that were not checked here travel on
    // with it.
    return std::move(*body);
}

// {"data":{"url":"u"}} gives {"url":"u"}; null, {} and {"data":null} give an empty object;
// {"data":[1]} or a bare 5 gives nullopt. Callers must keep "empty" and nullopt apart, since only
// the second is a failure.
std::optional<boost::json::object> source_document(boost::json::value body) {
    if (body.is_null()) return boost::json::object();
    auto* top = body.if_object();
    if (!top) return std::nullopt;
    auto* data = top->if_contains("data");
    if (!data || data->is_null()) return boost::json::object();
    if (auto* doc = data->if_object()) return std::move(*doc);
    return std::nullopt;
}

net::Task<std::expected<boost::json::object, std::string>> get_source_info(const core::Context& ctx,
                                                                           std::string app_name,
                                                                           std::string source_name) {
    Call request{.method = net::GET, .url = config_source_url(ctx, app_name, source_name), .log_target = kLogTarget};
    auto answer = co_await relay::send(relay::kConfigServer, ctx, std::move(request));
    if (!answer) co_return std::unexpected(std::string("internal error"));
    if (answer->status == 404) co_return std::unexpected(std::string("the source is not exist"));
    constexpr std::string_view kFailed = "internal error,get source info failed";
    if (answer->status != 200) co_return std::unexpected(std::string(kFailed));
    auto body = json::parse(answer->body);
    if (!body) co_return std::unexpected(std::string(kFailed));

    // An answer without data still counts as success here; the result then holds nothing but
    // stream_name. A stream_name already in the stored document is overwritten.
    auto record = source_document(std::move(*body));
    if (!record) {
        // only an object can become a stream entry
        ZLOG_ERROR("the stored source {} of application {} is not a JSON object", util::printable(source_name),
                   util::printable(app_name));
        co_return std::unexpected(std::string(kFailed));
    }
    (*record)["stream_name"] = source_name;
    co_return std::move(*record);
}

net::Task<void> start_forwards(const core::Context& ctx, boost::json::object app_doc, std::string app_name,
                               std::string stream_name, std::string_view log_target) {
    auto list = co_await forward::get_forward_info_list(ctx, app_name, stream_name);
    if (!list) {
        ZLOG_AT(Level::WARN, log_target, "get forward list of the stream fail : {}", list.error());
        co_return;
    }
    if (!list->is_array()) {
        ZLOG_AT(Level::ERROR, log_target, "the forward list of stream {} of application {} is not an array",
                util::printable(stream_name), util::printable(app_name));
        co_return;
    }
    if (list->get_array().empty()) co_return;
    // The adapter gets the list itself and the code below reads that same list, so the emptiness
    // test before this call cannot stand in for the one after it.
    if (!forward::adapter_forward_list_to_engine(*list)) co_return;
    // every stored forward may have been unusable; the engine has nothing to start then
    if (list->get_array().empty()) co_return;
    std::vector<boost::json::value> entries(list->get_array().begin(), list->get_array().end());
    co_await forward::let_engine_start_forward(ctx, std::move(app_doc), std::move(stream_name), std::move(entries));
}

net::Task<void> start_stream_and_forwards(const core::Context& context, std::string app_name,
                                          std::string source_name, std::string_view log_target) {
    auto app_doc = co_await app::get_app_info(context, app_name);
    if (!app_doc) {
        ZLOG_AT(Level::WARN, log_target, "get app info fail : {}", app_doc.error());
        co_return;
    }
    // only a JSON false means on demand; anything else is treated as static
    if (auto* ingest = app_doc->if_contains("ingest"); ingest && ingest->is_object()) {
        auto* is_static = ingest->get_object().if_contains("static");
        // {"static": false} ends the work here; "static": 0, "static": "false", a missing key or
        // an ingest that is no object all go on to the start.
        if (is_static && is_static->is_bool() && !is_static->get_bool()) {
            ZLOG_AT(Level::INFO, log_target, "the source will be started on demand,Now,We need do nothing");
            co_return;
        }
    }
    auto source = co_await get_source_info(context, app_name, source_name);
    if (!source) {
        ZLOG_AT(Level::WARN, log_target, "get source info fail : {}", source.error());
        co_return;
    }
    // The application document is passed as a copy because the forwards need it afterwards; the
    // source document has its last use here and is moved.
    auto status = co_await stream::let_engine_start_stream(context, *app_doc, std::move(*source));
    // Forwards belong to a running stream, so any status but 200 leaves them unsent.
    if (status != 200) co_return;
    co_await start_forwards(context, std::move(*app_doc), std::move(app_name), std::move(source_name), log_target);
}

}  // namespace zeri::rs::source
