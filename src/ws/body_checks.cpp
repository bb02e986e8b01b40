/*
 * Checks a parsed request body against a table of Need rows and gives the text of the first row
 * that fails. first_failure takes the rows in order, lets find look up the value, at most one
 * object down, and has has_type judge it. An absent value and one of the wrong type give the same
 * text. The body is only read, and no state is kept.
 */
#include "ws/body_checks.h"

#include <string>

#include "util/check_ip.h"

namespace zeri::ws {

namespace {

std::optional<std::uint64_t> unsigned_of(const boost::json::value* v) {
    if (!v) return std::nullopt;
    if (v->is_uint64()) return v->get_uint64();
    if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
    return std::nullopt;
}

// Compares whole segments, so "/a/../b" is refused while "/a..b" passes; a plain search for ".."
// would refuse both. The last segment ends at p.size(), which puts start past the end and stops
// the loop.
bool is_absolute_path(std::string_view p) {
    if (p.size() < 2 || p.front() != '/') return false;
    if (p.find('\0') != std::string_view::npos) return false;
    std::size_t start = 1;
    while (start <= p.size()) {
        auto end = p.find('/', start);
        if (end == std::string_view::npos) end = p.size();
        if (p.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    // "//" and the like name the root too
    return p.find_first_not_of('/') != std::string_view::npos;
}

}  // namespace

bool has_type(const boost::json::value* v, Type type) {
    if (!v) return false;
    switch (type) {
        case Type::Bool: return v->is_bool();
        case Type::Unsigned: return unsigned_of(v).has_value();
        case Type::Positive: return unsigned_of(v).value_or(0) >= 1;
        case Type::Port: {
            // What is no unsigned number becomes 0, which the lower bound refuses: -1 and "80"
            // both end here.
            auto n = unsigned_of(v).value_or(0);
            return n >= 1 && n <= 65535;
        }
        case Type::Text: return v->is_string();
        case Type::NonEmptyText: return v->is_string() && !v->get_string().empty();
        case Type::Array: return v->is_array();
        case Type::Object: return v->is_object();
        case Type::AbsolutePath: return v->is_string() && is_absolute_path(v->get_string());
        case Type::Host: return v->is_string() && util::is_host(v->get_string());
    }
    return false;
}

const boost::json::value* find(const boost::json::value& body, std::string_view outer, std::string_view key) {
    const boost::json::value* at = &body;
    if (!outer.empty()) {
        const auto* obj = at->if_object();
        at = obj ? obj->if_contains(outer) : nullptr;
        if (!at) return nullptr;
    }
    const auto* obj = at->if_object();
    return obj ? obj->if_contains(key) : nullptr;
}

std::optional<std::string_view> first_failure(const boost::json::value& body, std::span<const Need> needs) {
    for (const auto& need : needs) {
        const auto* v = find(body, need.outer, need.key);
        // Only absence is excused: an optional key that is present with the wrong type still
        // fails.
        if (need.optional && !v) continue;
        if (!has_type(v, need.type))
            return need.text.empty() ? std::string_view("invalid request!") : need.text;
    }
    return std::nullopt;
}

}  // namespace zeri::ws
