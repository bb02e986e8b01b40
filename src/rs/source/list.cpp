/*
 * Lists an application's sources, narrowed by optional filters on name and URL. The configuration
 * server returns the full list and the filtering happens here, so the filters never reach that
 * server.
 */
#include <boost/json.hpp>

#include "logger/log.h"
#include "net/extract.h"
#include "rs/source/handlers.h"
#include "rs/relay.h"

ZLOG_FILE_TARGET()

namespace zeri::rs::source {


namespace {

// An unset filter passes anything; a set one needs a text that holds it.
bool passes(const std::optional<std::string>& filter, const boost::json::object* o, std::string_view key) {
    // An empty filter counts as unset, so "?source_name=" hides nothing.
    if (!filter || filter->empty()) return true;
    auto* v = o ? o->if_contains(key) : nullptr;
    auto* text = v ? v->if_string() : nullptr;
    // A case-sensitive substring match: "cam" keeps "cam1" and "webcam" but not "Cam1". With a
    // filter set, a missing key or a value that is no string fails.
    return text && std::string_view(*text).find(*filter) != std::string_view::npos;
}

}  // namespace

// Both filters must pass. The source_url filter is matched against the stored key "url", not
// "source_url". An element that is no object passes only while both filters are off.
bool keeps(const boost::json::value& element, const SourceQuery& query) {
    auto* o = element.if_object();
    return passes(query.source_name, o, "source_name") && passes(query.source_url, o, "url");
}

net::Task<net::Response> get_source_list(net::Request& req) {
    auto query = net::query_record<SourceQuery>(req);
    if (!query) co_return std::move(query.error());
    auto app = path_name(req, "app_name");
    if (!app) co_return net::reply_message(404, "the app is not exist");

    Call request{.method = net::GET, .url = config_app_url(*req.context, *app, "sources"), .log_target = kLogTarget};
    auto answer = co_await relay::send(relay::kConfigServer, *req.context, std::move(request));
    auto body = read_answer(answer, {.not_json = "get source list failed",
                                     .failed = "get source list failed,internal error",
                                     .not_found = "the app is not exist"});
    if (!body) co_return std::move(body.error());

    // Stays empty when the answer has no "list" array, so the client gets an empty list and not an
    // error. Elements keep the server's order; each is moved out of the body only after it was
    // tested, and the body is not read again.
    boost::json::array kept;
    if (auto* top = body->if_object()) {
        if (auto* list = top->if_contains("list"); list && list->is_array()) {
            for (auto& element : list->get_array())
                if (keeps(element, *query)) kept.emplace_back(std::move(element));
        }
    }
    co_return net::reply_list(kept);
}

}  // namespace zeri::rs::source
