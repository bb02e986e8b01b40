#include "logger/log.h"

#include "util/files.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/runtime.h"

namespace zeri::logger {
namespace {

constexpr std::string_view kDownTree = "zeri::gb28181::down";
constexpr std::string_view kUpTree = "zeri::gb28181::up";

// Order matters: the files are opened in this order.
enum FileIndex : std::size_t { kAccess, kError, kDown, kUp, kFileCount };
constexpr std::array<const char*, kFileCount> kFileNames = {
    "zeri-access.log", "zeri-error.log", "gb28181-down-signal.log", "gb28181-up-signal.log"};

enum class Route { Root, Down, Up };

bool in_tree(std::string_view target, std::string_view tree) {
    if (!target.starts_with(tree)) return false;
    return target.size() == tree.size() || target.substr(tree.size()).starts_with("::");
}

Route route_of(std::string_view target) {
    if (in_tree(target, kDownTree)) return Route::Down;
    if (in_tree(target, kUpTree)) return Route::Up;
    return Route::Root;
}

Level level_from_text(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "warn") return Level::WARN;
    if (lower == "debug") return Level::DEBUG;
    return Level::INFO;
}

using util::write_all;

struct LogFile {
    int fd = -1;
    // One per file: a record going to two files never holds both. Appenders share it: the kernel
    // appends each write() to an O_APPEND file whole, so their lines never interleave and they
    // need not queue for one another; the rotation takes it alone, so that no record falls
    // between its copy and its truncation.
    std::shared_mutex mu;

    ~LogFile() {
        if (fd >= 0) ::close(fd);
    }

    void append(std::string_view line) {
        std::shared_lock lock(mu);
        // One write per record; a lost line must not hurt the writer.
        if (fd >= 0) write_all(fd, line.data(), line.size());
    }
};

struct Config {
    std::array<LogFile, kFileCount> files;
};

// Root threshold as an int; 0 means "not set up", which drops everything.
std::atomic<int> g_root_threshold{0};
std::atomic<std::shared_ptr<Config>> g_config;

bool copy_fd_to(int src, const std::filesystem::path& dest) {
    int out = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) return false;
    bool ok = true;
    char buf[64 * 1024];
    off_t offset = 0;
    for (;;) {
        ssize_t n = ::pread(src, buf, sizeof buf, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (n == 0) break;
        if (!write_all(out, buf, static_cast<std::size_t>(n))) {
            ok = false;
            break;
        }
        offset += n;
    }
    if (::close(out) != 0) ok = false;
    return ok;
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::ERROR: return "ERROR";
        case Level::WARN: return "WARN";
        case Level::INFO: return "INFO";
        case Level::DEBUG: return "DEBUG";
        case Level::TRACE: return "TRACE";
    }
    return "INFO";
}

std::string format_rfc3339(std::chrono::system_clock::time_point tp) {
    using namespace std::chrono;
    auto secs = floor<seconds>(tp);
    auto nanos = duration_cast<nanoseconds>(tp - secs).count();
    std::time_t t = system_clock::to_time_t(secs);
    std::tm tm{};
    ::localtime_r(&t, &tm);

    fmt::memory_buffer out;
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (nanos != 0) {
        if (nanos % 1'000'000 == 0)
            fmt::format_to(std::back_inserter(out), ".{:03}", nanos / 1'000'000);
        else if (nanos % 1'000 == 0)
            fmt::format_to(std::back_inserter(out), ".{:06}", nanos / 1'000);
        else
            fmt::format_to(std::back_inserter(out), ".{:09}", nanos);
    }
    long off = tm.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
    return fmt::to_string(out);
}

void init_log(std::string_view level_text, const std::filesystem::path& dir) {
    Level threshold = level_from_text(level_text);

    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    auto config = std::make_shared<Config>();
    for (std::size_t i = 0; i < kFileCount; ++i) {
        auto path = dir / kFileNames[i];
        // Read access too: the rotation copies from this very descriptor.
        int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) std::fprintf(stderr, "cannot open log file %s\n", path.c_str());
        config->files[i].fd = fd;
    }

    g_config.store(std::move(config));
    g_root_threshold.store(static_cast<int>(threshold), std::memory_order_release);
    install_panic_hook();
}

void shutdown_log() {
    g_root_threshold.store(0, std::memory_order_release);
    g_config.store(nullptr);
}

bool enabled(Level level, std::string_view target) {
    int root = g_root_threshold.load(std::memory_order_relaxed);
    if (root == 0) return false;
    // The signalling trees log at INFO whatever the configured level says.
    int threshold = route_of(target) == Route::Root ? root : static_cast<int>(Level::INFO);
    return static_cast<int>(level) <= threshold;
}

namespace {

// A thread keeps its line buffer between records unless a record made it this large.
constexpr std::size_t kKeptLineCapacity = 64 * 1024;

// The date-time part of a stamp changes once a second: the text is kept per thread with what it
// was made from (the zone too, which tzset() may change between two lines of one second).
struct StampCache {
    std::time_t second = -1;
    long zone = 0;
    const char* zone_names[2] = {nullptr, nullptr};
    char date_time[32] = {};  // "YYYY-MM-DDTHH:MM:SS"
    std::size_t date_time_len = 0;
    char offset[8] = {};  // "+HH:MM"
};

void append_stamp(std::string& out, std::chrono::system_clock::time_point tp, StampCache& cache) {
    using namespace std::chrono;
    auto secs = floor<seconds>(tp);
    auto nanos = duration_cast<nanoseconds>(tp - secs).count();
    std::time_t t = system_clock::to_time_t(secs);
    if (t != cache.second || ::timezone != cache.zone || ::tzname[0] != cache.zone_names[0] ||
        ::tzname[1] != cache.zone_names[1]) {
        std::tm tm{};
        ::localtime_r(&t, &tm);
        auto r = fmt::format_to_n(cache.date_time, sizeof cache.date_time, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}",
                                  tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        cache.date_time_len = std::min(r.size, sizeof cache.date_time);
        long off = tm.tm_gmtoff;
        char sign = off < 0 ? '-' : '+';
        if (off < 0) off = -off;
        *fmt::format_to_n(cache.offset, sizeof cache.offset - 1, "{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60)
             .out = '\0';
        cache.second = t;
        cache.zone = ::timezone;
        cache.zone_names[0] = ::tzname[0];
        cache.zone_names[1] = ::tzname[1];
    }
    out.append(cache.date_time, cache.date_time_len);
    if (nanos != 0) {
        auto it = std::back_inserter(out);
        if (nanos % 1'000'000 == 0)
            fmt::format_to(it, ".{:03}", nanos / 1'000'000);
        else if (nanos % 1'000 == 0)
            fmt::format_to(it, ".{:06}", nanos / 1'000);
        else
            fmt::format_to(it, ".{:09}", nanos);
    }
    out += cache.offset;
}

// What a thread needs to make a line, kept between its records.
struct ThreadLines {
    std::string line;
    StampCache stamp;
};

ThreadLines& thread_lines() {
    thread_local ThreadLines lines;
    return lines;
}

// "<stamp> - <LEVEL> - <target> - <message>\n"; on a format error nothing is left behind.
void append_line(std::string& out, StampCache& stamp, Level level, std::string_view target,
                 fmt::string_view format, fmt::format_args args) {
    const std::size_t start = out.size();
    try {
        append_stamp(out, std::chrono::system_clock::now(), stamp);
        out += " - ";
        out += level_name(level);
        out += " - ";
        out += target;
        out += " - ";
        fmt::vformat_to(std::back_inserter(out), format, args);
        out += '\n';
    } catch (...) {
        out.resize(start);
        throw;
    }
}

}  // namespace

void write(Level level, std::string_view target, std::string_view message) {
    vwrite(level, target, "{}", fmt::make_format_args(message));
}

void vwrite(Level level, std::string_view target, fmt::string_view format, fmt::format_args args) {
    if (!enabled(level, target)) return;
    auto config = g_config.load();
    if (!config) return;
    ThreadLines& lines = thread_lines();
    std::string& line = lines.line;
    line.clear();
    append_line(line, lines.stamp, level, target, format, args);

    switch (route_of(target)) {
        case Route::Down: config->files[kDown].append(line); break;
        case Route::Up: config->files[kUp].append(line); break;
        case Route::Root:
            config->files[kAccess].append(line);
            if (level <= Level::WARN) config->files[kError].append(line);
            break;
    }
    if (line.capacity() > kKeptLineCapacity) line = std::string();
}

RotateResult rotate_file(FileId file, const std::filesystem::path& dest) {
    auto config = g_config.load();
    if (!config) return RotateResult::CopyFailed;
    LogFile& log = config->files[file == FileId::Access ? kAccess : kError];
    std::unique_lock lock(log.mu);
    if (log.fd < 0) return RotateResult::CopyFailed;
    if (!copy_fd_to(log.fd, dest)) return RotateResult::CopyFailed;
    // O_APPEND: the next record lands at offset 0 of the emptied file.
    return ::ftruncate(log.fd, 0) == 0 ? RotateResult::Ok : RotateResult::TruncateFailed;
}

}  // namespace zeri::logger
