/*
 * Adds or edits a stored forward and then has it started on the engine. change_forward reads the
 * body and the path names, forward_document turns the body into a record that holds just the known
 * properties, and the record goes to the configuration server. Only a 200 from there starts a
 * separate task, which reads the stored data back and posts it to the engine. The client's reply
 * is built from the configuration server's answer alone, so a failed start shows up just in the
 * log.
 */
#include "rs/forward/change.h"

#include <functional>
#include <vector>

#include "core/json.h"
#include "core/runtime.h"
#include "core/values.h"
#include "logger/log.h"
#include "net/extract.h"
#include "net/url.h"
#include "rs/forward/common.h"
#include "rs/relay.h"
#include "util/names.h"
#include "util/text.h"

ZLOG_FILE_TARGET()

namespace zeri::rs::forward {

namespace {

using boost::json::object;
using boost::json::value;
using logger::Level;

constexpr std::uint64_t kMaxPort = 65535;


// The value in the form the property asks for, or nullopt.
std::optional<value> typed(const object* body, const Property& p) {
    if (!body) return std::nullopt;
    auto it = body->find(p.key);
    if (it == body->end()) return std::nullopt;
    const value& v = it->value();
    switch (p.type) {
        case Type::Text:
            if (v.is_string()) return v;
            break;
        case Type::Unsigned:
            // Boost.JSON parses 5000 as a signed integer, so the number is rebuilt in the kind
            // that the port check reads with get_uint64.
            if (auto n = zeri::core::number_of(v)) return value(*n);
            break;
        case Type::Boolean:
            if (v.is_bool()) return v;
            break;
    }
    // A value of the wrong type looks like an absent one to the caller, so a required property is
    // then reported as missing.
    return std::nullopt;
}

// A required non-empty text; names also have to be usable as one URL segment.
std::expected<std::string, std::string_view> required_text(const object* body, std::string_view key,
                                                           std::string_view missing, std::string_view invalid,
                                                           bool is_name) {
    auto v = typed(body, {key, Type::Text});
    if (!v) return std::unexpected(missing);
    std::string s(v->get_string());
    // Present but empty is invalid, not missing: "" gets this text, while no key or a number gets
    // the other one.
    if (s.empty() || (is_name && !util::is_valid_name(s))) return std::unexpected(invalid);
    return s;
}

}  // namespace

std::expected<object, std::string_view> forward_document(std::string_view body_text,
                                                         std::optional<std::string_view> path_forward_name) {
    auto parsed = json::parse(body_text);
    if (!parsed) return std::unexpected("the request body is invalid!");
    // This is null for a body such as [], which then fails below as a missing stream_name.
    const object* body = parsed->if_object();

    auto stream = required_text(body, "stream_name", "the property stream_name is missing",
                                "the property stream_name is invalid", true);
    if (!stream) return std::unexpected(stream.error());
    std::string forward_name;
    if (path_forward_name) {
        // Not passed through required_text: change_forward has already had it checked out of the
        // path by path_name.
        forward_name = *path_forward_name;
    } else {
        auto name = required_text(body, "forward_name", "the property forward_name is missing",
                                  "the property forward_name is invalid", true);
        if (!name) return std::unexpected(name.error());
        forward_name = std::move(*name);
    }
    auto protocol = required_text(body, "protocol", "the property protocol is missing",
                                  "the property protocol is invalid", false);
    if (!protocol) return std::unexpected(protocol.error());

    object doc;
    doc["forward_name"] = forward_name;
    doc["stream_name"] = *stream;
    doc["protocol"] = *protocol;

    const Protocol* rule = protocol_of(*protocol);
    if (!rule) return std::unexpected("the property protocol is invalid");

    // Checked in table order, so the first bad property decides the text. A required key other
    // than host and port is reported as url, so a new one needs its own line here.
    for (const auto& p : rule->required) {
        auto v = typed(body, p);
        if (!v) {
            if (p.key == "host") return std::unexpected("the property host is missing");
            if (p.key == "port") return std::unexpected("the property port is missing");
            return std::unexpected("the property url is missing");
        }
        // the stored record keeps a 16-bit port: a larger one would only fail further on
        if (p.key == "port" && v->get_uint64() > kMaxPort) return std::unexpected("the property port is invalid");
        doc[p.key] = std::move(*v);
    }
    // Optional properties do not fail the request: one of the wrong type is just left out of the
    // record.
    for (const auto& p : rule->optional)
        if (auto v = typed(body, p)) doc[p.key] = std::move(*v);
    return doc;
}

// After a stored change: the engine's answer is only logged.
net::Task<void> start_changed_forward(const core::Context& context, std::string app_name, std::string forward_name,
                                      std::string stream_name, std::string_view log_target) {
    // With the stream name passed in, start_stored_forward does not look for one in the stored
    // record.
    auto started = co_await start_stored_forward(context, std::move(app_name), std::move(forward_name),
                                                         std::move(stream_name), log_target);
    // Whatever status the engine gave counts as started here, even the 500 that stands for no
    // answer.
    if (started) co_return;
    // Invalid has no line here: with the stream name given it can only come from a failed
    // conversion, which start_stored_forward has already logged.
    if (started.error() == StartFailure::NoApp) ZLOG_AT(Level::WARN, log_target, "get app info fail");
    if (started.error() == StartFailure::NoForward) ZLOG_AT(Level::WARN, log_target, "get forward info fail");
}

net::Task<net::Response> change_forward(net::Request& req, const Route& route) {
    auto text = net::text_body(req);
    if (!text) co_return std::move(text.error());

    auto app = path_name(req, "app_name");
    if (!app) co_return net::reply_message(404, route.not_found);
    std::optional<std::string> path_forward;
    if (!route.add) {
        path_forward = path_name(req, "forward_name");
        if (!path_forward) co_return net::reply_message(404, route.not_found);
    }
    // For an add path_forward is still empty, so the name is taken from the body.
    auto doc = forward_document(*text, path_forward);
    if (!doc) co_return net::reply_message(400, doc.error());

    // forward_document has set both keys to strings, so neither lookup can fail here.
    std::string forward_name(doc->at("forward_name").get_string());
    std::string stream_name(doc->at("stream_name").get_string());
    Call request{
        .method = route.add ? net::POST : net::PUT,
        .url = config_app_url(*req.context, *app,
                              route.add ? std::string("forward") : "forwards/" + net::encode_segment(forward_name)),
        .body = json::compact(*doc),
        .log_target = route.log_target,
    };
    auto answer = co_await relay::send(relay::kConfigServer, *req.context, std::move(request));
    if (answer && answer->status == 200) {
        // Only the view is captured, so the text behind it has to outlive the request, as the
        // constants in the add and edit routes do.
        const std::string_view target = route.log_target;
        // the task owns its copies: the request is gone before it runs
        std::function<net::Task<void>()> task = [context = req.context, a = *app, f = forward_name, s = stream_name,
                                                 target] {
            // The strings are copied into the coroutine but the context goes in by reference, so
            // what the captured context points to has to outlive the coroutine.
            return start_changed_forward(*context, a, f, s, target);
        };
        co_await runtime::spawn_here(std::move(task));
    }
    // An edit has no conflict text and passes an empty one.
    co_return reply_action(answer, {.ok = route.ok,
                                    .failed = route.failed,
                                    .not_found = route.not_found,
                                    .conflict = route.conflict.value_or("")});
}

}  // namespace zeri::rs::forward
