/*
 * Lists an app's streams by asking the engine server and reshaping each element of its answer into
 * the reply's own fields. get_stream_list reads the query and the app name before anything is
 * sent, then hands each element of `data.list` to stream_entry, which builds an entry or drops the
 * element. An element that fails a filter or lacks a needed text is left out silently and does not
 * fail the reply.
 */
#include <boost/json.hpp>

#include "common/registry.h"
#include "core/values.h"
#include "logger/log.h"
#include "net/extract.h"
#include "rs/relay.h"
#include "rs/stream/handlers.h"
#include "util/ascii.h"

ZLOG_FILE_TARGET()

namespace zeri::rs::stream {

namespace {

// An absent or empty filter lets everything through; otherwise this is a case-sensitive substring
// match, so "cam" passes "webcam" but not "Cam1".
bool passes(const std::optional<std::string>& filter, std::string_view text) {
    return !filter || filter->empty() || text.find(*filter) != std::string_view::npos;
}

const boost::json::string* text_of(const boost::json::object& o, std::string_view key) {
    auto* v = o.if_contains(key);
    return v ? v->if_string() : nullptr;
}

// A missing key becomes an explicit null, so the entry carries the key either way.
boost::json::value copy_or_null(const boost::json::object& o, std::string_view key) {
    auto* v = o.if_contains(key);
    return v ? *v : boost::json::value(nullptr);
}

// A state that is missing or no text counts as not streaming, which keeps the address and port out
// of the entry.
bool is_streaming(const boost::json::object& o) {
    auto* state = text_of(o, "state");
    if (!state) return false;
    return util::iequals(*state, "STREAMING");
}

}  // namespace

std::optional<boost::json::object> stream_entry(const boost::json::value& element, const StreamQuery& query) {
    auto* e = element.if_object();
    if (!e) return std::nullopt;
    auto* name = text_of(*e, "name");
    if (!name || !passes(query.stream_name, *name)) return std::nullopt;
    auto* url = text_of(*e, "url");
    if (!url || !passes(query.source_url, *url)) return std::nullopt;

    boost::json::object entry;
    entry["stream_name"] = *name;
    entry["url"] = *url;
    entry["playback_urls"] = copy_or_null(*e, "playback_urls");
    entry["state"] = copy_or_null(*e, "state");
    entry["uptime"] = copy_or_null(*e, "uptime");
    auto* record = e->if_contains("record");
    entry["recording"] = record && record->is_object();

    // the peer address only means something while the stream is fed
    if (is_streaming(*e)) {
        if (auto* ip = text_of(*e, "remote_ip")) {
            // The address filter acts only on a streaming element whose address is a text.
            if (!passes(query.remote_ip, *ip)) return std::nullopt;
            entry["remote_ip"] = *ip;
        }
        if (auto* port = e->if_contains("remote_port"))
            if (auto n = zeri::core::number_of(*port)) entry["remote_port"] = *n;
    }
    if (auto* left = e->if_contains("remaining_milli"))
        if (auto n = zeri::core::number_of(*left)) entry["remaining_milli"] = *n;
    return entry;
}

net::Task<net::Response> get_stream_list(net::Request& req) {
    auto query = net::query_record<StreamQuery>(req);
    if (!query) co_return std::move(query.error());
    auto app = path_name(req, "app_name");
    if (!app) co_return net::reply_message(404, "the app is not exist");

    Call request{.method = net::GET, .url = engine_streams_url(*req.context, *app), .log_target = kLogTarget};
    auto answer = co_await relay::send(relay::kEngineServer, *req.context, std::move(request));
    // the engine knows no streams of a live application it has not started yet
    if (answer && answer->status == 404) {
        // This has to come before read_answer, which would turn the 404 into a refusal: a
        // configured app gets an empty list, an unknown one the 404.
        if (zeri::common::APP_CONF_LIST().contains(*app)) co_return net::reply_list(boost::json::array());
        co_return net::reply_message(404, "the app is not exist");
    }
    auto body = read_answer(answer, {.not_json = "get stream list failed",
                                     .failed = "get stream list failed,internal error",
                                     .not_found = "the app is not exist"});
    if (!body) co_return std::move(body.error());

    boost::json::array entries;
    // An answer without this array gives an empty list, not an error.
    if (auto* list = zeri::core::at_path(*body, {"data", "list"}); list && list->is_array()) {
        for (const auto& element : list->get_array())
            if (auto entry = stream_entry(element, *query)) entries.emplace_back(std::move(*entry));
    }
    co_return net::reply_list(entries);
}

}  // namespace zeri::rs::stream
