#include "net/app.h"

#include "common/runtime.h"
#include "logger/log.h"
#include "net/body_decode.h"
#include "net/session_seal.h"
#include "net/text.h"

ZLOG_TARGET("zeri::net::app");

namespace zeri::net {

namespace {

// First cookie of that name over every Cookie header (HTTP/2 clients may split them).
std::optional<std::string_view> find_cookie(const Headers& headers, std::string_view name) {
    for (const auto& [k, v] : headers.items) {
        if (!iequals(k, "cookie")) continue;
        std::string_view rest = v;
        while (!rest.empty()) {
            std::size_t semi = rest.find(';');
            std::string_view pair = trim(rest.substr(0, semi));
            rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
            std::size_t eq = pair.find('=');
            if (eq == std::string_view::npos) continue;
            if (trim(pair.substr(0, eq)) != name) continue;
            std::string_view value = trim(pair.substr(eq + 1));
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            return value;
        }
    }
    return std::nullopt;
}

Task<Response> route_or_fallback(const App& app, Request& req) {
    if (const Handler* h = app.router.find(req.method, req.path, req.params)) co_return co_await (*h)(req);
    if (app.fallback) co_return co_await app.fallback(req);
    co_return reply_empty(404);
}

Task<Response> run_from(const App& app, std::size_t layer, Request& req) {
    if (layer >= app.middleware.size()) co_return co_await route_or_fallback(app, req);
    Next next = [&app, layer](Request& r) { return run_from(app, layer + 1, r); };
    co_return co_await app.middleware[layer](req, next);
}

}  // namespace

std::size_t App::body_limit(Method method, std::string_view path) const {
    for (const BodyLimit& b : body_limits) {
        if (b.method != method) continue;
        auto p = PathPattern::compile(b.pattern);
        if (p && p->match(path)) return b.max_bytes;
    }
    return max_body;
}

Task<Response> dispatch(const App& app, Request& req) {
    Session session;
    try {
        if (app.session) {
            if (auto cookie = find_cookie(req.headers, "id")) {
                // A cookie that does not open is no error: the request goes on without a session.
                if (auto entries = open_session(*cookie, session_key())) session.load(std::move(*entries));
            }
            req.session = &session;
        }
        Response resp = co_await run_from(app, 0, req);
        if (app.session && session.changed()) {
            resp.headers.add("set-cookie",
                             "id=" + seal_session(session.entries(), session_key()) + "; Path=/; HttpOnly; SameSite=Lax");
        }
        req.session = nullptr;
        co_return resp;
    } catch (...) {
        report_panic(std::current_exception());
    }
    req.session = nullptr;
    co_return reply_empty(500);
}

Task<Response> handle_request(const App& app, Request& req) {
    try {
        std::size_t limit = app.body_limit(req.method, req.path);
        if (req.body.size() > limit) co_return reply_text(413, "Payload too large");
        auto encoding = req.headers.get("content-encoding");
        if (encoding && !req.body.empty()) {
            auto decoded = decode_body(*encoding, req.body, limit);
            if (!decoded) {
                switch (decoded.error()) {
                    case DecodeError::TooLarge: co_return reply_text(413, "Payload too large");
                    case DecodeError::UnknownEncoding: co_return reply_text(415, "Unsupported content encoding");
                    case DecodeError::Malformed: break;
                }
                co_return reply_text(400, "Payload error: the body does not match its content encoding");
            }
            req.body = std::move(*decoded);
        }
    } catch (...) {
        report_panic(std::current_exception());
        co_return reply_empty(500);
    }
    co_return co_await dispatch(app, req);
}

}  // namespace zeri::net
