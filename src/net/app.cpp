#include "net/app.h"

#include <algorithm>

#include "core/runtime.h"
#include "logger/log.h"
#include "net/body_decode.h"
#include "net/session_seal.h"
#include "util/ascii.h"

ZLOG_FILE_TARGET()

namespace zeri::net {

namespace {

// First cookie of that name over every Cookie header (HTTP/2 clients may split them).
std::optional<std::string_view> find_cookie(const Headers& headers, std::string_view name) {
    for (const auto& [k, v] : headers.items) {
        if (!util::iequals(k, "cookie")) continue;
        std::string_view rest = v;
        while (!rest.empty()) {
            std::size_t semi = rest.find(';');
            std::string_view pair = util::trim(rest.substr(0, semi));
            rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
            std::size_t eq = pair.find('=');
            if (eq == std::string_view::npos) continue;
            if (util::trim(pair.substr(0, eq)) != name) continue;
            std::string_view value = util::trim(pair.substr(eq + 1));
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            return value;
        }
    }
    return std::nullopt;
}

Task<Response> ready(Response resp) { co_return resp; }

// Sealed at most the app's Max-Age ago (a minute of clock step allowed the other way).
bool session_fresh(const App& app, const OpenedSession& opened) {
    const auto age = std::chrono::system_clock::now() - opened.issued;
    const std::chrono::seconds limit = app.session_max_age.value_or(kSessionUnboundedAge);
    return age <= limit && age >= -std::chrono::minutes(1);
}

std::string session_cookie(const App& app, const std::string& sealed) {
    std::string c = "id=" + sealed;
    if (app.session_max_age) c += "; Max-Age=" + std::to_string(app.session_max_age->count());
    c += "; Path=/; HttpOnly; SameSite=Lax";
    if (app.session_secure) c += "; Secure";
    return c;
}

// The pipeline's stages hand on the awaitable of the next one instead of awaiting it in a frame
// of their own: what remains per request is one frame for the pipeline, one per middleware layer
// and the handler's.
Task<Response> route_or_fallback(const App& app, Request& req) {
    if (const RouteEntry* r = app.route(req)) return r->handler(req);
    if (app.fallback) return app.fallback(req);
    return ready(reply_empty(404));
}

Task<Response> run_from(const App& app, std::size_t layer, Request& req) {
    if (layer >= app.middleware.size()) return route_or_fallback(app, req);
    return app.middleware[layer](req, app.next_of(layer + 1));
}

// Bounds and decodes the body by its Content-Encoding; a refusal when that fails.
std::optional<Response> decode_request_body(const App& app, Request& req) {
    std::size_t limit = app.body_limit(req);
    if (req.body.size() > limit) return reply_text(413, "Payload too large");
    auto encoding = req.headers.get("content-encoding");
    if (req.sink) {
        // the bytes went to the sink as they came: nothing left here to decode
        if (encoding && !util::iequals(*encoding, "identity")) return reply_text(415, "Unsupported content encoding");
        return std::nullopt;
    }
    if (encoding && !req.body.empty()) {
        auto decoded = decode_body(*encoding, req.body, limit);
        if (!decoded) {
            switch (decoded.error()) {
                case DecodeError::TooLarge: return reply_text(413, "Payload too large");
                case DecodeError::UnknownEncoding: return reply_text(415, "Unsupported content encoding");
                case DecodeError::Malformed: break;
            }
            return reply_text(400, "Payload error: the body does not match its content encoding");
        }
        req.body = std::move(*decoded);
    }
    // gathered whole (HTTP/2): the streaming route still gets its sink
    if ((req.sink = app.sink_for(req))) {
        req.sink->write(req.body);
        std::string().swap(req.body);
    }
    return std::nullopt;
}

Task<Response> pipeline(const App& app, Request& req, bool decode_body_first) {
    if (app.context) req.context = app.context.get();
    if (decode_body_first) {
        try {
            if (auto refusal = decode_request_body(app, req)) co_return std::move(*refusal);
        } catch (...) {
            core::report_panic(std::current_exception());
            co_return reply_empty(500);
        }
    }
    Session session;
    try {
        if (app.session) {
            if (auto cookie = find_cookie(req.headers, "id")) {
                // A cookie that does not open, or that outlived its Max-Age (a browser may keep
                // it longer, a thief surely does), is no error: the request goes on without a session.
                if (auto opened = open_session_dated(*cookie, session_key()); opened && session_fresh(app, *opened))
                    session.load(std::move(opened->entries));
            }
            req.session = &session;
        }
        Response resp = co_await run_from(app, 0, req);
        if (app.session && session.changed()) {
            resp.headers.add("set-cookie", session_cookie(app, seal_session(session.entries(), session_key())));
        }
        req.session = nullptr;
        co_return resp;
    } catch (...) {
        core::report_panic(std::current_exception());
    }
    req.session = nullptr;
    co_return reply_empty(500);
}

}  // namespace

const RouteEntry* App::route(Request& req) const {
    if (!req.routed) {
        req.route = router.match(req.method, req.path, req.params);
        req.routed = true;
    }
    return req.route;
}

std::size_t App::body_limit(Request& req) const {
    const RouteEntry* r = route(req);
    return r && r->max_body ? r->max_body : max_body;
}

std::shared_ptr<BodySink> App::sink_for(Request& req) const {
    const RouteEntry* r = route(req);
    return r && r->stream ? r->stream(req) : nullptr;
}

std::size_t App::largest_body() const {
    std::size_t largest = max_body;
    for (const RouteEntry& r : router.entries()) largest = std::max(largest, r.max_body);
    return largest;
}

const Next& App::next_of(std::size_t layer) const {
    // Built on first use, once the app sits where it stays (each worker keeps its own).
    if (chain_owner_ != this || chain_.size() != middleware.size() + 1) {
        chain_.clear();
        for (std::size_t i = 0; i <= middleware.size(); ++i)
            chain_.push_back([this, i](Request& r) { return run_from(*this, i, r); });
        chain_owner_ = this;
    }
    return chain_[layer];
}

Task<Response> dispatch(const App& app, Request& req) { return pipeline(app, req, false); }

Task<Response> handle_request(const App& app, Request& req) { return pipeline(app, req, true); }

}  // namespace zeri::net
