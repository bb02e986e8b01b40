/*
 * Compiles route patterns into segments and finds the route for a method and a path. Adding a
 * route files its index in one of two places: a hash map by text for patterns without parameters,
 * a list for the rest. A lookup tries the map first and then scans the list. Indexes are kept
 * rather than pointers, as the route vector may move its entries when it grows.
 */
#include "net/router.h"

#include "logger/log.h"

#include <algorithm>

ZLOG_FILE_TARGET()

namespace zeri::net {

namespace {

// Splits "/a/b" into "a", "b"; "/" gives one empty segment, "/a/" gives "a", "".
template <class F>
bool for_each_segment(std::string_view path, F&& f) {
    if (path.empty() || path.front() != '/') return false;
    std::size_t pos = 1;
    for (;;) {
        std::size_t slash = path.find('/', pos);
        std::string_view seg = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
        // A false from `f` ends the walk and becomes the result, so callers can reject at the
        // first bad segment.
        if (!f(seg)) return false;
        if (slash == std::string_view::npos) return true;
        pos = slash + 1;
    }
}

}  // namespace

std::optional<PathPattern> PathPattern::compile(std::string_view pattern) {
    PathPattern p;
    p.text_ = std::string(pattern);
    bool ok = for_each_segment(pattern, [&](std::string_view seg) {
        Segment s;
        if (!seg.empty() && seg.front() == '{') {
            // The shortest parameter is "{x}", three characters; "{}" is refused.
            if (seg.size() < 3 || seg.back() != '}') return false;
            s.text = std::string(seg.substr(1, seg.size() - 2));
            if (s.text.find_first_of("{}") != std::string::npos) return false;
            s.param = true;
        } else {
            // A brace within a literal, as in "a{x}", is refused too, so a parameter takes up a
            // whole segment.
            if (seg.find_first_of("{}") != std::string_view::npos) return false;
            s.text = std::string(seg);
        }
        p.segments_.push_back(std::move(s));
        return true;
    });
    if (!ok) return std::nullopt;
    return p;
}

bool PathPattern::match(std::string_view path, std::map<std::string, std::string, std::less<>>* params) const {
    std::size_t i = 0;
    // Captures go to a scratch list first so a failed match leaves `params` untouched.
    std::vector<std::pair<const std::string*, std::string_view>> captured;
    bool ok = for_each_segment(path, [&](std::string_view seg) {
        if (i >= segments_.size()) return false;
        const Segment& s = segments_[i++];
        if (s.param) {
            if (seg.empty()) return false;
            captured.emplace_back(&s.text, seg);
            return true;
        }
        return seg == s.text;
    });
    // The walk caught a path with too many segments; this catches one with too few: "/a" against
    // "/a/{id}" stops with `i` at 1 of 2.
    if (!ok || i != segments_.size()) return false;
    if (params) {
        for (auto& [name, value] : captured) params->insert_or_assign(*name, std::string(value));
    }
    return true;
}

std::vector<Route> join_routes(std::initializer_list<std::span<const Route>> tables) {
    std::size_t n = 0;
    for (auto t : tables) n += t.size();
    std::vector<Route> out;
    out.reserve(n);
    for (auto t : tables) out.insert(out.end(), t.begin(), t.end());
    return out;
}

bool Router::add(Route route) {
    auto pattern = PathPattern::compile(route.pattern);
    if (!pattern) {
        ZLOG_ERROR("malformed route pattern : {}", route.pattern);
        return false;
    }
    // Worked out before the pattern is moved into its entry.
    const bool literal = std::none_of(pattern->segments_.begin(), pattern->segments_.end(),
                                      [](const PathPattern::Segment& s) { return s.param; });
    routes_.push_back(RouteEntry{route.method, std::move(*pattern), std::move(route.handler), route.max_body, route.stream});
    if (literal)
        literal_[routes_.back().pattern.text()].push_back(routes_.size() - 1);
    else
        with_params_.push_back(routes_.size() - 1);
    return true;
}

const RouteEntry* Router::match(Method method, std::string_view path,
                                std::map<std::string, std::string, std::less<>>& params) const {
    // A path found here only under other methods does not end the search, as a pattern with a
    // parameter may still serve this method.
    if (auto it = literal_.find(path); it != literal_.end()) {
        for (std::size_t i : it->second)
            if (routes_[i].method == method) return &routes_[i];
    }
    const RouteEntry* best = nullptr;
    for (std::size_t i : with_params_) {
        const RouteEntry& e = routes_[i];
        if (e.method != method || !e.pattern.match(path)) continue;
        if (!best) {
            best = &e;
            continue;
        }
        // Tables never overlap by design; should two patterns still both match, the one with
        // a literal segment where the other has a parameter wins, whatever the table order.
        const auto& a = e.pattern.segments_;
        const auto& b = best->pattern.segments_;
        // Both patterns matched the same path, so they have equally many segments. The first
        // position where they differ in kind decides: for "/a/b", "/a/{x}" beats "/{y}/b". With no
        // such position the earlier route stays.
        for (std::size_t k = 0; k < a.size(); ++k) {
            if (a[k].param != b[k].param) {
                if (!a[k].param) best = &e;
                break;
            }
        }
    }
    if (!best) return nullptr;
    // The scan matched without `params`, so the winner alone leaves captures there.
    best->pattern.match(path, &params);
    return best;
}

}  // namespace zeri::net
