// Process-wide logging facility: four files, routing by target, one flushed line per record.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fmt/format.h>
#include <initializer_list>
#include <source_location>
#include <string>
#include <string_view>

namespace zeri::logger {

enum class Level : int { ERROR = 1, WARN = 2, INFO = 3, DEBUG = 4, TRACE = 5 };

// Opens the four log files below `dir` and installs the routing for `level_text`.
// Records written before this call are dropped. Calling it again replaces the configuration.
void init_log(std::string_view level_text, const std::filesystem::path& dir = "logs");

namespace detail {

// Which files a target's records go to: the two signalling trees have their own.
enum class Route { Root, Down, Up };

[[gnu::always_inline]] constexpr bool in_tree(std::string_view target, std::string_view tree) {
    if (!target.starts_with(tree)) return false;
    return target.size() == tree.size() || target.substr(tree.size()).starts_with("::");
}

// Always inline, so that a constant target (every ZLOG_TARGET) is routed at compile time.
[[gnu::always_inline]] constexpr Route route_of(std::string_view target) {
    if (in_tree(target, "zeri::gb28181::down")) return Route::Down;
    if (in_tree(target, "zeri::gb28181::up")) return Route::Up;
    return Route::Root;
}

// Root threshold as an int; 0 means "not set up", which drops everything.
extern std::atomic<int> g_root_threshold;

inline bool admits(Level level, Route route) {
    int root = g_root_threshold.load(std::memory_order_relaxed);
    if (root == 0) return false;
    // The signalling trees log at INFO whatever the configured level says.
    int threshold = route == Route::Root ? root : static_cast<int>(Level::INFO);
    return static_cast<int>(level) <= threshold;
}

// The writers behind the macros, for a record already admitted on `route`.
void vwrite_routed(Route route, Level level, std::string_view target, fmt::string_view format,
                   fmt::format_args args);
void write_routed(Route route, Level level, std::string_view target, std::initializer_list<std::string_view> parts);

template <class... Args>
inline void log_routed(Route route, Level level, std::string_view target, fmt::format_string<Args...> format,
                       Args&&... args) {
    vwrite_routed(route, level, target, format, fmt::make_format_args(args...));
}


// A log target made from a source path: the part below the last "src/" without its extension,
// "zeri::" before it and "::" between folders; a file named after its folder is the folder
// ("src/gb28181/config/config.cpp" is "zeri::gb28181::config"). No "src/": "zeri".
struct FileTarget {
    char text[160]{};
    std::size_t size = 0;
    constexpr std::string_view view() const { return {text, size}; }
};

consteval FileTarget file_target(std::string_view path) {
    FileTarget t;
    const auto put = [&t](std::string_view s) {
        for (char c : s) {
            if (t.size == sizeof t.text) throw "log target too long";
            t.text[t.size++] = c;
        }
    };
    put("zeri");
    std::size_t at = std::string_view::npos;
    for (std::size_t i = path.size(); i-- > 0;)
        if (path.substr(i).starts_with("src/") && (i == 0 || path[i - 1] == '/')) {
            at = i + 4;
            break;
        }
    if (at == std::string_view::npos) return t;
    std::string_view rest = path.substr(at);
    if (auto dot = rest.rfind('.'); dot != std::string_view::npos && rest.find('/', dot) == std::string_view::npos)
        rest = rest.substr(0, dot);
    std::string_view last;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (rest.empty() && part == last) break;
        put("::");
        put(part);
        last = part;
    }
    return t;
}

// The text of a target made at compile time, kept in the template parameter object.
template <FileTarget target>
inline constexpr std::string_view file_target_v = target.view();

}  // namespace detail

inline bool enabled(Level level, std::string_view target) {
    return detail::admits(level, detail::route_of(target));
}
void write(Level level, std::string_view target, std::string_view message);
// The message is the parts one after another: for hot lines made of texts only, no format pass.
[[gnu::always_inline]] inline void write_parts(Level level, std::string_view target, std::initializer_list<std::string_view> parts) {
    const auto route = detail::route_of(target);
    if (detail::admits(level, route)) detail::write_routed(route, level, target, parts);
}
void vwrite(Level level, std::string_view target, fmt::string_view format, fmt::format_args args);

// Formats straight into the record: no intermediate string per line.
template <class... Args>
inline void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    vwrite(level, target, format, fmt::make_format_args(args...));
}

// Rotation support: copy the access or error file to `dest` and empty it, holding its lock.
// Returns false (and leaves the file as it is) when the copy fails.
enum class FileId { Access, Error };
enum class RotateResult { Ok, CopyFailed, TruncateFailed };
RotateResult rotate_file(FileId file, const std::filesystem::path& dest);
inline bool copy_and_truncate(FileId file, const std::filesystem::path& dest) {
    return rotate_file(file, dest) == RotateResult::Ok;
}

// Drops the configuration and closes the files; records are dropped again until init_log.
void shutdown_log();

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
constexpr std::string_view level_name(Level level) {
    switch (level) {
        case Level::ERROR: return "ERROR";
        case Level::WARN: return "WARN";
        case Level::INFO: return "INFO";
        case Level::DEBUG: return "DEBUG";
        case Level::TRACE: return "TRACE";
    }
    return "INFO";
}
// Local date-time with the local offset, e.g. "2024-01-02T03:04:05.123+08:00"; the fraction has
// 3, 6 or 9 digits (as few as hold it) and is left out when zero.
std::string format_rfc3339(std::chrono::system_clock::time_point tp);

}  // namespace zeri::logger

#define ZLOG_TARGET(t) \
    namespace { [[maybe_unused]] constexpr std::string_view kLogTarget = t; }

// The file's own target, from its path below src/ (see file_target). ZLOG_TARGET names another
// only where the lines keep the name operators know them by.
#define ZLOG_FILE_TARGET()                                                \
    namespace {                                                           \
    [[maybe_unused]] constexpr std::string_view kLogTarget =              \
        ::zeri::logger::detail::file_target_v<::zeri::logger::detail::file_target(__FILE__)>; \
    }

// The route is worked out once per record, and for a constant target by the compiler.
#define ZLOG_AT(lvl, target, ...)                                                           \
    do {                                                                                    \
        auto&& zlog_target_ = (target);                                                     \
        const auto zlog_route_ = ::zeri::logger::detail::route_of(zlog_target_);            \
        if (::zeri::logger::detail::admits(lvl, zlog_route_))                               \
            ::zeri::logger::detail::log_routed(zlog_route_, lvl, zlog_target_, __VA_ARGS__); \
    } while (0)

#define ZLOG_ERROR(...) ZLOG_AT(::zeri::logger::Level::ERROR, kLogTarget, __VA_ARGS__)
#define ZLOG_WARN(...) ZLOG_AT(::zeri::logger::Level::WARN, kLogTarget, __VA_ARGS__)
#define ZLOG_INFO(...) ZLOG_AT(::zeri::logger::Level::INFO, kLogTarget, __VA_ARGS__)
#define ZLOG_DEBUG(...) ZLOG_AT(::zeri::logger::Level::DEBUG, kLogTarget, __VA_ARGS__)
#define ZLOG_TRACE(...) ZLOG_AT(::zeri::logger::Level::TRACE, kLogTarget, __VA_ARGS__)
