#include "logger/log.h"

#include "util/files.h"
#include "util/fd.h"
#include "util/printable.h"
#include "util/utf8.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <type_traits>
#include <mutex>
#include <shared_mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


namespace zeri::logger {
namespace {

// Order matters: the files are opened in this order.
enum FileIndex : std::size_t { kAccess, kError, kDown, kUp, kFileCount };
constexpr std::array<const char*, kFileCount> kFileNames = {
    "zeri-access.log", "zeri-error.log", "gb28181-down-signal.log", "gb28181-up-signal.log"};

using detail::Route;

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
    // need not queue for one another; the rotation, a new configuration and the shutdown take it
    // alone, so that no record falls between a copy and its truncation or meets a closed fd.
    std::shared_mutex mu;

    void append(std::string_view line) {
        std::shared_lock lock(mu);
        // One write per record; a lost line must not hurt the writer.
        if (fd >= 0) write_all(fd, line.data(), line.size());
    }

    // Puts `next` in place (-1: none) and closes the descriptor it replaces.
    void replace(int next) {
        util::Fd old;  // closed out of the lock
        {
            std::unique_lock lock(mu);
            old.reset(fd);
            fd = next;
        }
    }
};

// The files live as long as the process: a record racing with init_log or shutdown_log finds a
// descriptor or -1 under the file's lock, never freed memory. Constant-initialised and trivially
// destroyed, so no record made during start-up or exit meets them unbuilt or torn down, and a
// record pays no reference count.
static_assert(std::is_trivially_destructible_v<LogFile>);
constinit std::array<LogFile, kFileCount> g_files{};

bool copy_fd_to(int src, const std::filesystem::path& dest) {
    util::Fd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out) return false;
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
        if (!write_all(out.get(), buf, static_cast<std::size_t>(n))) {
            ok = false;
            break;
        }
        offset += n;
    }
    if (!out.close()) ok = false;
    return ok;
}

// A thread keeps its line buffer between records unless a record made it this large.
constexpr std::size_t kKeptLineCapacity = 64 * 1024;

// The inline part holds an access line whole: a usual record never touches the heap.
using LineBuffer = fmt::basic_memory_buffer<char, 1024>;

// Room for `n` more bytes at the end of `out`; what is filled becomes part of it by commit().
char* tail(LineBuffer& out, std::size_t n) {
    out.reserve(out.size() + n);
    return out.data() + out.size();
}
void commit(LineBuffer& out, const char* end) { out.resize(static_cast<std::size_t>(end - out.data())); }

// The texts between the stamp and the target, in fixed-size slots so that each is one constant copy.
struct Slot {
    char text[16];
    std::size_t size;
};
constexpr auto kLevelSlots = [] {
    // By the level's value; 0 stands for any value that is no level, named as level_name() names it.
    std::array<Slot, 6> slots{};
    for (std::size_t i = 0; i < slots.size(); ++i) {
        Slot& s = slots[i];
        std::string_view pieces[] = {" - ", level_name(static_cast<Level>(i)), " - "};
        for (auto piece : pieces)
            for (char c : piece) s.text[s.size++] = c;
    }
    return slots;
}();

const Slot& level_slot(Level level) {
    auto i = static_cast<std::size_t>(level);
    return kLevelSlots[i < kLevelSlots.size() ? i : 0];
}

// The date-time part of a stamp changes once a second: the text is kept per thread with what it
// was made from (the zone too, which tzset() may change between two lines of one second).
struct StampCache {
    std::time_t second = -1;
    long zone = 0;
    const char* zone_names[2] = {nullptr, nullptr};
    char date_time[32] = {};  // "YYYY-MM-DDTHH:MM:SS"
    std::size_t date_time_len = 0;
    char offset[8] = {};  // "+HH:MM"
    std::size_t offset_len = 0;
};

constexpr auto kDigitPairs = [] {
    std::array<char, 200> pairs{};
    for (int i = 0; i < 100; ++i) {
        pairs[static_cast<std::size_t>(2 * i)] = static_cast<char>('0' + i / 10);
        pairs[static_cast<std::size_t>(2 * i + 1)] = static_cast<char>('0' + i % 10);
    }
    return pairs;
}();

// "." and `digits` digits of `value`, zero-padded, at `p`; returns the end.
char* put_fraction(char* p, std::uint32_t value, int digits) {
    *p = '.';
    char* const end = p + 1 + digits;
    char* q = end;
    while (q - p > 2) {
        q -= 2;
        std::memcpy(q, &kDigitPairs[2 * (value % 100)], 2);
        value /= 100;
    }
    if (q - p == 2) *--q = static_cast<char>('0' + value % 10);
    return end;
}

// Longest stamp: the cached date-time, a fraction of nine digits and the offset.
constexpr std::size_t kStampRoom = sizeof StampCache::date_time + 10 + sizeof StampCache::offset;

// Writes the stamp at `p` (kStampRoom bytes of room); returns its end.
char* put_stamp(char* p, std::chrono::system_clock::time_point tp, StampCache& cache) {
    using namespace std::chrono;
    auto secs = floor<seconds>(tp);
    auto nanos = static_cast<std::uint32_t>(duration_cast<nanoseconds>(tp - secs).count());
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
        auto o = fmt::format_to_n(cache.offset, sizeof cache.offset, "{}{:02}:{:02}", sign, off / 3600,
                                  (off % 3600) / 60);
        cache.offset_len = std::min(o.size, sizeof cache.offset);
        cache.second = t;
        cache.zone = ::timezone;
        cache.zone_names[0] = ::tzname[0];
        cache.zone_names[1] = ::tzname[1];
    }
    // Whole arrays, constant sizes: plain moves, no copy loop; only the lengths count.
    std::memcpy(p, cache.date_time, sizeof cache.date_time);
    p += cache.date_time_len;
    if (nanos != 0) {
        if (nanos % 1'000'000 == 0)
            p = put_fraction(p, nanos / 1'000'000, 3);
        else if (nanos % 1'000 == 0)
            p = put_fraction(p, nanos / 1'000, 6);
        else
            p = put_fraction(p, nanos, 9);
    }
    std::memcpy(p, cache.offset, sizeof cache.offset);
    return p + cache.offset_len;
}

// What a thread needs to make a line, kept between its records.
struct ThreadLines {
    LineBuffer line;
    StampCache stamp;
};

ThreadLines& thread_lines() {
    thread_local ThreadLines lines;
    return lines;
}

// Empties the thread's buffer, makes room for a whole line with `message_room` bytes of message,
// writes "<stamp> - <LEVEL> - <target> - " and returns where the message goes; commit() ends it.
char* start_line(ThreadLines& lines, Level level, std::string_view target, std::size_t message_room) {
    LineBuffer& out = lines.line;
    out.clear();
    const Slot& level_text = level_slot(level);
    char* p = tail(out, kStampRoom + sizeof level_text.text + target.size() + 3 + message_room + 1);
    p = put_stamp(p, std::chrono::system_clock::now(), lines.stamp);
    std::memcpy(p, level_text.text, sizeof level_text.text);
    p += level_text.size;
    std::memcpy(p, target.data(), target.size());
    p += target.size();
    std::memcpy(p, " - ", 3);
    return p + 3;
}

// The line is whole: hand it to its files with one write() each, and give back what an outsized
// record took.
void finish_line(ThreadLines& lines, Route route, Level level) {
    LineBuffer& out = lines.line;
    std::string_view line(out.data(), out.size());
    // A file name or path that is no UTF-8 must not leave the log file unreadable as text.
    std::string fixed;
    if (!util::is_valid_utf8(line)) {
        fixed = util::utf8_text(line);
        line = fixed;
    }
    switch (route) {
        case Route::Down: g_files[kDown].append(line); break;
        case Route::Up: g_files[kUp].append(line); break;
        case Route::Root:
            g_files[kAccess].append(line);
            if (level <= Level::WARN) g_files[kError].append(line);
            break;
    }
    if (out.capacity() > kKeptLineCapacity) out = LineBuffer();
}

}  // namespace

std::string format_rfc3339(std::chrono::system_clock::time_point tp) {
    // The records' own path, with the thread's cache, so what it gives is what a line carries.
    char text[kStampRoom];
    return std::string(text, put_stamp(text, tp, thread_lines().stamp));
}

void init_log(std::string_view level_text, const std::filesystem::path& dir) {
    Level threshold = level_from_text(level_text);

    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::array<int, kFileCount> fds;
    for (std::size_t i = 0; i < kFileCount; ++i) {
        auto path = dir / kFileNames[i];
        // Read access too: the rotation copies from this very descriptor.
        fds[i] = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fds[i] < 0) std::fprintf(stderr, "cannot open log file %s\n", path.c_str());
    }
    for (std::size_t i = 0; i < kFileCount; ++i) g_files[i].replace(fds[i]);
    detail::g_root_threshold.store(static_cast<int>(threshold), std::memory_order_release);
}

void shutdown_log() {
    detail::g_root_threshold.store(0, std::memory_order_release);
    for (auto& file : g_files) file.replace(-1);
}

void write(Level level, std::string_view target, std::string_view message) {
    write_parts(level, target, {message});
}

void vwrite(Level level, std::string_view target, fmt::string_view format, fmt::format_args args) {
    auto route = detail::route_of(target);
    if (detail::admits(level, route)) detail::vwrite_routed(route, level, target, format, args);
}

namespace detail {

std::atomic<int> g_root_threshold{0};

void vwrite_routed(Route route, Level level, std::string_view target, fmt::string_view format,
                   fmt::format_args args) {
    ThreadLines& lines = thread_lines();
    LineBuffer& out = lines.line;
    commit(out, start_line(lines, level, target, 0));
    // A format error leaves nothing behind: the buffer is emptied by the next record.
    fmt::vformat_to(fmt::appender(out), format, args);
    out.push_back('\n');
    finish_line(lines, route, level);
}

void write_routed(Route route, Level level, std::string_view target, std::initializer_list<std::string_view> parts) {
    ThreadLines& lines = thread_lines();
    std::size_t size = 0;
    for (auto part : parts) size += part.size();
    char* p = start_line(lines, level, target, size);
    for (auto part : parts) {
        if (part.empty()) continue;
        std::memcpy(p, part.data(), part.size());
        p += part.size();
    }
    *p++ = '\n';
    commit(lines.line, p);
    finish_line(lines, route, level);
}

}  // namespace detail

RotateResult rotate_file(FileId file, const std::filesystem::path& dest) {
    LogFile& log = g_files[file == FileId::Access ? kAccess : kError];
    std::unique_lock lock(log.mu);
    if (log.fd < 0) return RotateResult::CopyFailed;
    if (!copy_fd_to(log.fd, dest)) return RotateResult::CopyFailed;
    // O_APPEND: the next record lands at offset 0 of the emptied file.
    return ::ftruncate(log.fd, 0) == 0 ? RotateResult::Ok : RotateResult::TruncateFailed;
}

}  // namespace zeri::logger
