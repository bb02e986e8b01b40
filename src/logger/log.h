// Process-wide logging facility: four files, routing by target, one flushed line per record.
#pragma once
#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <source_location>
#include <string>
#include <string_view>

namespace zeri::logger {

enum class Level : int { ERROR = 1, WARN = 2, INFO = 3, DEBUG = 4, TRACE = 5 };

// Opens the four log files below `dir` and installs the routing for `level_text`.
// Records written before this call are dropped. Calling it again replaces the configuration.
void init_log(std::string_view level_text, const std::filesystem::path& dir = "logs");
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);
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
std::string_view level_name(Level level);
// Local date-time with the local offset, e.g. "2024-01-02T03:04:05.123+08:00"; the fraction has
// 3, 6 or 9 digits (as few as hold it) and is left out when zero.
std::string format_rfc3339(std::chrono::system_clock::time_point tp);

}  // namespace zeri::logger

#define ZLOG_TARGET(t) \
    namespace { [[maybe_unused]] constexpr std::string_view kLogTarget = t; }

#define ZLOG_AT(lvl, target, ...)                                                   \
    do {                                                                            \
        if (::zeri::logger::enabled(lvl, target))                                   \
            ::zeri::logger::log(lvl, target, __VA_ARGS__);                          \
    } while (0)

#define ZLOG_ERROR(...) ZLOG_AT(::zeri::logger::Level::ERROR, kLogTarget, __VA_ARGS__)
#define ZLOG_WARN(...) ZLOG_AT(::zeri::logger::Level::WARN, kLogTarget, __VA_ARGS__)
#define ZLOG_INFO(...) ZLOG_AT(::zeri::logger::Level::INFO, kLogTarget, __VA_ARGS__)
#define ZLOG_DEBUG(...) ZLOG_AT(::zeri::logger::Level::DEBUG, kLogTarget, __VA_ARGS__)
#define ZLOG_TRACE(...) ZLOG_AT(::zeri::logger::Level::TRACE, kLogTarget, __VA_ARGS__)
