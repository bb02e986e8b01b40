// Route tables: method plus path pattern, "{name}" matching exactly one non-empty segment.
#pragma once
#include <cstddef>
#include <map>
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

struct Route {
    Method method;
    std::string_view pattern;
    Handler handler;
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

    // The handler for `method` and `path`, with the path parameters written into `params`.
    // A path known only under other methods gives nullptr, as does an unknown path.
    const Handler* find(Method method, std::string_view path,
                        std::map<std::string, std::string, std::less<>>& params) const;
    std::size_t size() const { return routes_.size(); }

private:
    struct Entry {
        Method method;
        PathPattern pattern;
        Handler handler;
    };
    std::vector<Entry> routes_;
    // Patterns without parameters by their text, in table order: such a pattern matches only that
    // very path and beats any pattern with a parameter, so a hit here ends the search.
    std::unordered_map<std::string, std::vector<std::size_t>, util::TextHash, std::equal_to<>> literal_;
    std::vector<std::size_t> with_params_;
};

}  // namespace zeri::net
