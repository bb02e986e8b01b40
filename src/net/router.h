// Route tables: method plus path pattern, "{name}" matching exactly one non-empty segment.
#pragma once
#include <cstddef>
#include <map>
#include <memory>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "net/http.h"
#include "util/text_hash.h"

namespace zeri::net {

// Makes the sink a streamed body goes to as it arrives (see BodySink).
using SinkMaker = std::shared_ptr<BodySink> (*)(const Request&);

struct Route {
    Method method;
    std::string_view pattern;
    Handler handler;
    // The body's wire limit where it is not the application's (0 keeps the application's).
    std::size_t max_body = 0;
    // Set for a route whose body goes to a sink as it arrives; the handler finds the sink in
    // Request::sink. Over HTTP/2 the body is gathered first and fed to the sink in one piece.
    SinkMaker stream = nullptr;
};

// One table of several, in the order given: a server's table is its families' tables joined.
std::vector<Route> join_routes(std::initializer_list<std::span<const Route>> tables);

// A compiled pattern. Matching is on the raw path: case-sensitive, no slash normalisation.
class PathPattern {
public:
    // Nullopt when the pattern does not start with "/" or has a malformed "{...}" segment.
    static std::optional<PathPattern> compile(std::string_view pattern);
    // True when `path` matches; captured raw segments are stored in `params` (when given).
    bool match(std::string_view path, std::map<std::string, std::string, std::less<>>* params = nullptr) const;
    const std::string& text() const { return text_; }
    std::size_t segment_count() const { return segments_.size(); }

private:
    struct Segment {
        std::string text;  // literal text, or the parameter name
        bool param = false;
    };
    std::string text_;
    std::vector<Segment> segments_;
    friend class Router;
};

// A route as the router keeps it: its pattern compiled, its attributes beside its handler.
struct RouteEntry {
    Method method;
    PathPattern pattern;
    Handler handler;
    std::size_t max_body = 0;
    SinkMaker stream = nullptr;
};

class Router {
public:
    Router() = default;
    template <class Routes>
    explicit Router(const Routes& routes) {
        for (const Route& r : routes) add(r);
    }
    // False (and the route is left out, with an error logged) when the pattern is malformed.
    bool add(Route route);
    bool add(Method method, std::string_view pattern, Handler handler) {
        return add(Route{method, pattern, std::move(handler)});
    }

    // The route for `method` and `path`, with the path parameters written into `params`.
    // A path known only under other methods gives nullptr, as does an unknown path.
    const RouteEntry* match(Method method, std::string_view path,
                            std::map<std::string, std::string, std::less<>>& params) const;
    // The matched route's handler.
    const Handler* find(Method method, std::string_view path,
                        std::map<std::string, std::string, std::less<>>& params) const {
        const RouteEntry* e = match(method, path, params);
        return e ? &e->handler : nullptr;
    }
    std::size_t size() const { return routes_.size(); }
    std::span<const RouteEntry> entries() const { return routes_; }

private:
    std::vector<RouteEntry> routes_;
    // Patterns without parameters by their text, in table order: such a pattern matches only that
    // very path and beats any pattern with a parameter, so a hit here ends the search.
    std::unordered_map<std::string, std::vector<std::size_t>, util::TextHash, std::equal_to<>> literal_;
    std::vector<std::size_t> with_params_;
};

}  // namespace zeri::net
