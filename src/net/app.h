// One server's application: middleware layers, route table, fallback and session layer.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "net/http.h"
#include "net/router.h"

namespace zeri::net {

// Wire limit for a request body (before and after content decoding). Enough for the largest
// JSON body a handler reads (2 MiB) plus slack for form encodings of it.
inline constexpr std::size_t kDefaultMaxBody = 2 * 1024 * 1024 + 64 * 1024;

// Oldest session taken back when the application sets no Max-Age.
inline constexpr std::chrono::hours kSessionUnboundedAge{24};

struct App {
    // Outermost first. Each layer sees every request, also one that matches no route.
    std::vector<Middleware> middleware;
    Router router;
    // Answers what the router does not (static files, a catch-all handler); 404 when empty.
    Handler fallback;
    // Console session layer: the cookie "id" opened into Request::session, written back when changed.
    bool session = false;
    // The cookie's Max-Age, and how old a session may be when it comes back (the seal holds the
    // time it was made). Without one the cookie lives as long as the browser's session and the
    // server takes it for at most kSessionUnboundedAge.
    std::optional<std::chrono::seconds> session_max_age;
    // The cookie goes over TLS only.
    bool session_secure = false;
    // The body limit of every route that sets none of its own (Route::max_body).
    std::size_t max_body = kDefaultMaxBody;

    // The request's route, matched on its first call (path parameters written into the request)
    // and kept in the request for the later ones; nullptr when none matches.
    const RouteEntry* route(Request& req) const;
    // Handed to every request; the defaults when unset.
    std::shared_ptr<const core::Context> context;

    // The sink for a request's body when its route streams, else nullptr.
    std::shared_ptr<BodySink> sink_for(Request& req) const;

    // The wire limit for a request's body: its route's, else the application's.
    std::size_t body_limit(Request& req) const;

    // The largest limit of any route, for a transport that bounds bodies before it knows the route.
    std::size_t largest_body() const;

    // What middleware layer `layer` is handed as its next step (the routes after the last one).
    const Next& next_of(std::size_t layer) const;

private:
    mutable std::vector<Next> chain_;
    mutable const App* chain_owner_ = nullptr;
};

// Called once per worker thread of a server.
using AppFactory = std::function<App()>;

// Runs the session layer, the middleware, the router and the fallback for a request whose
// body is already decoded. Never throws: a fault anywhere answers 500 and is reported.
Task<Response> dispatch(const App& app, Request& req);

// What the server runs per request: bounds and decodes the body by its Content-Encoding
// (413 when the raw or decoded body is over the app's limit, 400 when it does not decode,
// 415 for an unknown encoding), then dispatch(). Never throws.
Task<Response> handle_request(const App& app, Request& req);

}  // namespace zeri::net
