#include "util/paths.h"

#include <algorithm>
#include <system_error>

namespace zeri::util {

bool is_safe_relative_path(std::string_view rel) {
    if (rel.empty()) return false;
    for (std::size_t start = 0;;) {
        const std::size_t slash = rel.find('/', start);
        const std::string_view seg = rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (seg.empty() || seg == "." || seg == ".." || seg.find('\\') != std::string_view::npos ||
            seg.find('\0') != std::string_view::npos)
            return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

std::expected<std::filesystem::path, std::string> resolve_under(const std::filesystem::path& root,
                                                                const std::filesystem::path& path) {
    std::error_code ec;
    const auto real_root = std::filesystem::canonical(root, ec);
    if (ec) return std::unexpected(ec.message());
    auto real = std::filesystem::canonical(path, ec);
    if (ec) return std::unexpected(ec.message());
    // by whole components: "/data/vod" does not hold "/data/vodx"
    const auto [r, p] = std::mismatch(real_root.begin(), real_root.end(), real.begin(), real.end());
    if (r != real_root.end()) return std::unexpected(std::string("the path leads outside its root directory"));
    return real;
}

}  // namespace zeri::util
