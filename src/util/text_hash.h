// A string hash that also takes string_views, for maps looked up without making a string.
#pragma once
#include <functional>
#include <string_view>

namespace zeri::util {

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace zeri::util
