/*
 * Carries a console request to the REST server and shapes the answer into the console's reply, as
 * described by a Route row. run fills the path, then settles query, precheck and body in that
 * order; the first step that fails answers the client without a call being made. send performs the
 * call and reply_of turns the answer into a response by the row's kind. The router entries keep
 * pointers to their rows, so the rows must outlive them.
 */
#include "ws/forward/forward.h"

#include <chrono>

#include "common/settings.h"
#include "core/json.h"
#include "logger/log.h"
#include "net/extract.h"
#include "net/url.h"
#include "ws/forward/page.h"
#include "ws/page.h"

ZLOG_TARGET("zeri::ws::forward")

namespace zeri::ws::forward {

namespace {

constexpr std::chrono::seconds kRestDeadline{8};

net::Response bad_request() { return net::reply_message(400, kInvalidRequest); }

// The 200 body reports a failure of its own: a numeric `code` other than 200.
bool reports_failure(const boost::json::value& body) {
    const auto* obj = body.if_object();
    if (!obj) return false;
    const auto* code = obj->if_contains("code");
    // An absent or non-numeric `code` is no failure. Boost.JSON keeps a number as one of three
    // kinds, so each is compared in its own type: 200 and 200.0 pass, 500 does not.
    if (!code) return false;
    if (code->is_int64()) return code->get_int64() != 200;
    if (code->is_uint64()) return code->get_uint64() != 200;
    if (code->is_double()) return code->get_double() != 200.0;
    return false;
}

// The REST server's own SimpleMessage of a refused plan: `code` a u16 and `message` a text.
std::optional<net::Response> passed_on(const Answer& answer) {
    // Whatever does not fit the expected shape gives nullopt, and reply_of goes on with the row's
    // own texts.
    if (!answer || (answer->status != 400 && answer->status != 409)) return std::nullopt;
    auto body = json::parse(answer->body);
    if (!body || !body->is_object()) return std::nullopt;
    const auto& obj = body->get_object();
    const auto* code = obj.if_contains("code");
    const auto* text = obj.if_contains("message");
    if (!code || !text || !text->is_string()) return std::nullopt;
    std::uint64_t n = 0;
    if (code->is_uint64()) n = code->get_uint64();
    else if (code->is_int64() && code->get_int64() >= 0) n = static_cast<std::uint64_t>(code->get_int64());
    else return std::nullopt;
    if (n > 65535) return std::nullopt;
    // A new object is built so that only these two members reach the client, whatever else the
    // server put in its body.
    boost::json::object out;
    out["code"] = n;
    out["message"] = text->get_string();
    return net::reply_json(answer->status, out);
}

net::Response reply_of(const Route& route, const Answer& answer, const net::Request& req) {
    // This has to come before refusal, which would replace the server's message on a 400 or 409
    // with the row's text.
    if (route.pass_on)
        if (auto r = passed_on(answer)) return std::move(*r);
    // The reply is HTTP 200 with the failure in its `code`. It has to precede read_json, which
    // answers the same case with a 500 status.
    if (route.not_json_ok && route.kind != Kind::Action && answer && answer->status == 200 &&
        !json::parse(answer->body))
        return net::reply_json(200, {{"code", 500}, {"message", route.texts.not_json}});
    // An action is judged by the status alone; its answer's body is not looked at, which is what
    // lets run ask for it to be skipped.
    if (route.kind == Kind::Action) {
        if (auto r = refusal(answer, route.texts)) return std::move(*r);
        return net::reply_message(200, route.texts.ok);
    }
    // read_json drops the parser's error text, so the body is parsed here once more just to log
    // it.
    if (!route.not_json_log.empty() && answer && answer->status == 200)
        if (auto parsed = json::parse(answer->body); !parsed)
            ZLOG_AT(logger::Level::ERROR, route.log_target, "{}{}", route.not_json_log, parsed.error());
    auto body = read_json(answer, route.texts);
    if (!body) return std::move(body.error());
    switch (route.kind) {
        case Kind::Data: return net::reply_data(member(*body, "data"));
        case Kind::List: return net::reply_list(member(*body, "list"));
        case Kind::Whole: return net::reply_json(200, *body);
        // An Own row without a shape function leaves the switch and gets the 500 below. Action has
        // returned above; its case only completes the switch.
        case Kind::Own:
            if (route.shape) return route.shape(std::move(*body), req, route.texts);
            break;
        case Kind::Action: break;
    }
    return net::reply_message(500, route.texts.failed);
}

// The query the row sends, after its checks; or the refusal.
std::expected<std::string, net::Response> query_of(const Route& route, const net::Request& req,
                                                  std::string& path) {
    // A row that lists no keys sends none: the client's query is not passed on. Likewise, keys
    // missing from a row's list are dropped.
    if (route.query.empty()) return path;
    const auto pairs = net::parse_query(req.query);
    // Runs parallel to route.query: values[i] belongs to route.query[i]. The loops below index
    // both, so each key must push exactly one entry, even when absent.
    std::vector<std::optional<std::string>> values;
    values.reserve(route.query.size());
    for (const auto& key : route.query) {
        std::optional<std::string> value;
        for (const auto& [k, v] : pairs) {
            if (k != key.name) continue;
            if (value) return std::unexpected(net::refuse_query(fmt::format("duplicate field `{}`", key.name)));
            value = v;
        }
        if (key.rule == QueryRule::Flag && value && *value != "true" && *value != "false")
            return std::unexpected(
                net::refuse_query(fmt::format("invalid value for `{}`: expected `true` or `false`", key.name)));
        values.push_back(std::move(value));
    }
    // Only absence counts as missing; a required key that is present with an empty value passes.
    auto missing = [&](std::string_view name) -> std::optional<net::Response> {
        for (std::size_t i = 0; i < route.query.size(); ++i)
            if (route.query[i].name == name && route.query[i].rule == QueryRule::Required && !values[i])
                return net::reply_message(400, fmt::format("the query parameter {} is missing", name));
        return std::nullopt;
    };
    // The order decides which of several missing keys is reported. When it is set, only its names
    // are checked, so it has to list each Required key; one left out would go to the server with
    // its fallback.
    if (!route.required_order.empty()) {
        for (auto name : route.required_order)
            if (auto r = missing(name)) return std::unexpected(std::move(*r));
    } else {
        for (const auto& key : route.query)
            if (auto r = missing(key.name)) return std::unexpected(std::move(*r));
    }
    for (std::size_t i = 0; i < route.query.size(); ++i) {
        const auto& key = route.query[i];
        const auto& value = values[i];
        // Keys are appended in the order of the row, not of the client's query. A Required key
        // normally has its value by now, so the fallback serves Always. A Local key has been
        // checked for duplicates but is not sent.
        switch (key.rule) {
            case QueryRule::Required:
            case QueryRule::Always: add_query(path, key.name, value ? *value : key.fallback); break;
            case QueryRule::NonEmpty:
                if (value && !value->empty()) add_query(path, key.name, *value);
                break;
            case QueryRule::Flag:
                if (value) add_query(path, key.name, *value);
                break;
            case QueryRule::Local: break;
        }
    }
    return path;
}

// The body the row sends, after its checks; or the refusal.
std::expected<std::optional<std::string>, net::Response> body_of(const Route& route, const net::Request& req) {
    // nullopt means the row has no body of its own, which differs from a fixed body that happens
    // to be empty.
    switch (route.body) {
        case Body::None: return std::optional<std::string>();
        case Body::Fixed: return std::optional<std::string>(std::string(route.fixed_body));
        case Body::Checked:
        case Body::Rebuilt: break;
    }
    auto text = net::text_body(req);
    if (!text) return std::unexpected(std::move(text.error()));
    auto doc = json::parse(*text);
    if (!doc)
        return std::unexpected(route.invalid_body.empty() ? bad_request()
                                                          : net::reply_message(400, route.invalid_body));
    // rebuild does its own checking, so `check` is not run on a body it made.
    if (route.body == Body::Rebuilt && route.rebuild) {
        auto made = route.rebuild(*doc, req);
        if (!made) return std::unexpected(net::reply_message(400, made.error()));
        return std::optional<std::string>(json::compact(*made));
    }
    if (route.check)
        if (auto failed = route.check(*doc)) return std::unexpected(net::reply_message(400, *failed));
    // The server receives the parsed document written out again, not the client's bytes.
    return std::optional<std::string>(json::compact(*doc));
}

// `route` and `req` are references used again after the await, so both must stay alive until the
// task has finished.
net::Task<net::Response> run(const Route& route, net::Request& req, std::string root) {
    // Without a `rest` template the pattern serves for both sides, less its leading slash:
    // "/v1/x/{id}" is filled as "v1/x/{id}". send joins root and path with nothing between them,
    // so the root has to end in the slash.
    auto path = fill(route.rest.empty() ? route.pattern.substr(1) : route.rest, req);
    if (!path) co_return std::move(path.error());
    auto with_query = query_of(route, req, *path);
    if (!with_query) co_return std::move(with_query.error());
    if (route.precheck)
        if (auto refused = route.precheck(req)) co_return std::move(*refused);
    auto body = body_of(route, req);
    if (!body) co_return std::move(body.error());

    // status_first is honoured for Action rows only, since send turns it into skip_ok_body and the
    // other kinds need the body of a 200.
    Call call{
        .method = route.method,
        .path = std::move(*with_query),
        .body = std::move(*body),
        .log_target = route.log_target,
        .status_first = route.status_first && route.kind == Kind::Action,
        .root = std::move(root),
    };
    auto answer = co_await send(std::move(call));
    co_return reply_of(route, answer, req);
}

}  // namespace

net::Task<Answer> send(Call c) {
    // An empty root means the configured one, read when the call is made.
    net::ClientRequest req{
        .method = c.method,
        .url = (c.root.empty() ? common::text_of(common::REST_HTTP_ROOT_PATH) : std::move(c.root)) + c.path,
        // an empty body still carries the JSON content type, which the console has always sent
        .json_body = c.body ? std::move(c.body) : std::optional<std::string>(std::string()),
        .connection_close = true,
        .deadline = kRestDeadline,
        .peer = kRestServer,
        .log_target = c.log_target,
        .skip_ok_body = c.status_first,
    };
    co_return co_await net::send(std::move(req));
}

std::optional<std::string> segment(const net::Request& req, std::string_view param) {
    // Decoding first makes "%2e%2e" visible as ".." to the test below and keeps an already encoded
    // value from being encoded twice.
    std::string value = net::percent_decode(req.param(param));
    // URL handling resolves dot segments, so one passed on could make the path address another
    // resource.
    if (value == "." || value == "..") return std::nullopt;
    return net::encode_segment(value);
}

std::expected<std::string, net::Response> fill(std::string_view tmpl, const net::Request& req) {
    std::string out;
    out.reserve(tmpl.size() + 32);
    // For "v1/{id}/x" with id 7, the first pass appends "v1/" and "7" and leaves "/x", which has
    // no brace and is appended whole. An opening brace that is never closed is copied as plain
    // text.
    while (!tmpl.empty()) {
        auto open = tmpl.find('{');
        if (open == std::string_view::npos) {
            out += tmpl;
            break;
        }
        auto close = tmpl.find('}', open);
        if (close == std::string_view::npos) {
            out += tmpl;
            break;
        }
        out += tmpl.substr(0, open);
        auto value = segment(req, tmpl.substr(open + 1, close - open - 1));
        if (!value) return std::unexpected(bad_request());
        out += *value;
        tmpl.remove_prefix(close + 1);
    }
    return out;
}

void add_query(std::string& path, std::string_view key, std::string_view value) {
    // Two calls on "p" give "p?a=1&b=2". The key is appended as it is, so it must need no
    // encoding; only the value is encoded.
    path += path.find('?') == std::string::npos ? '?' : '&';
    path += key;
    path += '=';
    path += net::encode_query_value(value);
}

// nullopt means the answer can be used. An empty text switches its case off: a 404 on a row
// without `not_found` becomes a 500 with `failed`, as does any status not named here, 204
// included.
std::optional<net::Response> refusal(const Answer& answer, const Texts& texts) {
    if (!answer) return net::reply_message(500, kNetworkException);
    const unsigned status = answer->status;
    if (status == 200) return std::nullopt;
    if (status == 404 && !texts.not_found.empty()) return net::reply_message(404, texts.not_found);
    if (status == 409 && !texts.conflict.empty()) return net::reply_message(409, texts.conflict);
    if (status == 400 && !texts.invalid.empty()) return net::reply_message(400, texts.invalid);
    return net::reply_message(500, texts.failed);
}

std::expected<boost::json::value, net::Response> read_json(const Answer& answer, const Texts& texts) {
    if (auto r = refusal(answer, texts)) return std::unexpected(std::move(*r));
    auto body = json::parse(answer->body);
    if (!body) return std::unexpected(net::reply_message(500, texts.not_json));
    // An HTTP 200 is not enough: a body such as {"code":500} is refused as well.
    if (reports_failure(*body)) return std::unexpected(net::reply_message(500, texts.failed));
    return std::move(*body);
}

// A missing member, or a value that is no object, gives a JSON null instead of an error, so Data
// and List replies then carry null.
boost::json::value member(const boost::json::value& v, std::string_view key) {
    if (const auto* obj = v.if_object())
        if (const auto* m = obj->if_contains(key)) return *m;
    return nullptr;
}

net::Task<net::Response> forward_to(const Route& route, net::Request& req, std::string root) {
    auto reply = co_await run(route, req, std::move(root));
    // Set after run has finished, so refusals carry the header as well as successes.
    if (route.no_store) reply.headers.set("Cache-Control", "no-store");
    co_return reply;
}

net::Task<net::Response> forward(const Route& route, net::Request& req) {
    std::string root = common::text_of(common::REST_HTTP_ROOT_PATH);
    co_return co_await forward_to(route, req, std::move(root));
}

Route setting_read(std::string_view pattern, std::string_view log_target, Texts texts) {
    return Route{.pattern = pattern, .kind = Kind::Data, .texts = texts, .log_target = log_target, .no_store = true};
}

Route setting_save(std::string_view pattern, std::string_view log_target, Texts texts, BodyCheck check) {
    return Route{.method = net::POST,
                 .pattern = pattern,
                 .kind = Kind::Action,
                 .texts = texts,
                 .log_target = log_target,
                 .body = Body::Checked,
                 .check = check,
                 .no_store = true};
}

net::Route entry(const Route& route) {
    // The handler keeps this pointer and uses it on each request. A Route returned by setting_read
    // or setting_save must therefore be stored somewhere lasting before it is passed in.
    const Route* row = &route;
    return net::Route{route.method, route.pattern,
                      [row](net::Request& req) -> net::Task<net::Response> { return forward(*row, req); }};
}

std::vector<net::Route> entries(std::span<const Route> rows) {
    std::vector<net::Route> out;
    out.reserve(rows.size());
    // The reference matters: with a copy, each entry would point at a loop variable that is gone
    // after its pass.
    for (const auto& row : rows) out.push_back(entry(row));
    return out;
}

// Three results are possible: the error reply for a repeated key, nullopt for an absent one,
// otherwise the value, which may be empty.
std::expected<std::optional<std::string>, net::Response> query_value(const net::Request& req, std::string_view key) {
    std::optional<std::string> value;
    for (auto& [k, v] : net::parse_query(req.query)) {
        if (k != key) continue;
        if (value) return std::unexpected(net::refuse_query(fmt::format("duplicate field `{}`", key)));
        value = std::move(v);
    }
    return value;
}

net::Response paged_events(boost::json::value body, const net::Request& req, const Texts&) {
    auto number = [&](std::string_view key, std::uint16_t fallback) -> std::uint16_t {
        auto value = query_value(req, key);
        // A repeated key falls back too, its refusal being dropped here, and so does text that is
        // no page number: "page=abc" reads as page 1.
        if (!value || !*value) return fallback;
        return parse_page(**value).value_or(fallback);
    };
    boost::json::array rows;
    // The array is moved out of `body`, which is this function's own copy. A body without a `list`
    // array is paged as an empty list.
    if (auto* obj = body.if_object())
        if (auto* list = obj->if_contains("list"); list && list->is_array()) rows = std::move(list->get_array());
    return net::reply_json(200, ws::filter_by_page(std::move(rows), number("page", 1), number("count_per_page", 20)));
}

}  // namespace zeri::ws::forward
