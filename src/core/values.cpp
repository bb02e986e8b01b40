/*
 * Walks JSON objects along a list of keys and converts the value found only if it has the expected
 * kind.
 */
#include "core/values.h"

namespace zeri::core {

const boost::json::value* at_path(const boost::json::value& root, std::initializer_list<std::string_view> path) {
    // An empty path yields the root itself. The result points into the caller's document and lives
    // no longer than it.
    const boost::json::value* cur = &root;
    for (auto key : path) {
        const auto* obj = cur->if_object();
        if (!obj) return nullptr;
        auto it = obj->find(key);
        if (it == obj->end()) return nullptr;
        cur = &it->value();
    }
    return cur;
}

std::optional<std::string> text_at(const boost::json::value& root, std::initializer_list<std::string_view> path) {
    const auto* v = at_path(root, path);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
}

std::optional<std::uint64_t> number_of(const boost::json::value& v) {
    if (v.is_uint64()) return v.get_uint64();
    // Integers may be held as signed or unsigned, so both are accepted: a signed 5 gives 5, while
    // -5 and 5.0 give nothing.
    if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
    return std::nullopt;
}

std::optional<std::uint64_t> number_at(const boost::json::value& root, std::initializer_list<std::string_view> path) {
    const auto* v = at_path(root, path);
    if (!v) return std::nullopt;
    return number_of(*v);
}

std::optional<bool> bool_at(const boost::json::value& root, std::initializer_list<std::string_view> path) {
    const auto* v = at_path(root, path);
    if (!v || !v->is_bool()) return std::nullopt;
    return v->get_bool();
}

}  // namespace zeri::core
