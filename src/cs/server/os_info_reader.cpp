/*
 * Queries the host through system calls and the text files under /proc, /etc and /sys, and turns
 * their text into plain values. The small local functions fetch, the `parse_*` functions interpret
 * text without touching the system, and `system_reader` bundles the fetchers into a `HostReader`.
 * Failure travels as nullopt from the lowest helper upwards, so one unreadable source does not
 * disturb the other queries. Nothing is kept between calls.
 */
#include "cs/server/os_info_reader.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <filesystem>

#include "util/files.h"

namespace zeri::cs::server {

namespace {

// The result is a view into the caller's text and must not outlive it. A newline is not stripped.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Calls `fn(line)` for every line of `text`.
template <class Fn>
void each_line(std::string_view text, Fn&& fn) {
    while (!text.empty()) {
        const auto nl = text.find('\n');
        // On the last line `nl` is npos and substr takes all that remains. A final newline adds no
        // extra empty line, but blank lines in between are passed on.
        fn(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
}

// Reads digits up to the first other character: "16384 kB" gives 16384 and "2893.202" gives 2893.
// No leading digit, a minus sign or a value beyond 64 bits gives nullopt.
std::optional<std::uint64_t> leading_number(std::string_view s) {
    s = trim(s);
    std::uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || ptr == s.data()) return std::nullopt;
    return v;
}

std::optional<utsname> uname_of_host() {
    utsname u{};
    if (::uname(&u) != 0) return std::nullopt;
    return u;
}

std::optional<std::string> hostname() {
    char buf[HOST_NAME_MAX + 1] = {};
    // gethostname may leave a truncated name unterminated; the zeroed buffer with its last byte
    // held back guarantees the terminator.
    if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
    return std::string(buf);
}

std::optional<std::string> os_type() {
    auto u = uname_of_host();
    if (!u) return std::nullopt;
    return std::string(u->sysname);
}

std::optional<std::string> machine() {
    auto u = uname_of_host();
    if (!u) return std::nullopt;
    return std::string(u->machine);
}

std::optional<OsRelease> os_release() {
    auto text = util::read_file_text("/etc/os-release");
    // The fallback is tried only when the first file can't be read, not when it lacks a pretty
    // name.
    if (!text) text = util::read_file_text("/usr/lib/os-release");
    if (!text) return std::nullopt;
    return parse_os_release(*text);
}

std::optional<MemInfo> mem_info() {
    auto text = util::read_file_text("/proc/meminfo");
    if (!text) return std::nullopt;
    return parse_meminfo(*text);
}

std::optional<std::uint32_t> cpu_num() {
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf reports failure as -1, which must not reach the unsigned cast.
    if (n < 1) return std::nullopt;
    return static_cast<std::uint32_t>(n);
}

// Tries the current clock in cpuinfo first, then the maximum frequency of cpu0, where 3600000 kHz
// becomes 3600 MHz.
std::optional<std::uint64_t> cpu_speed_mhz() {
    if (auto text = util::read_file_text("/proc/cpuinfo"))
        if (auto mhz = parse_cpu_mhz(*text)) return mhz;
    // Hosts whose cpuinfo has no clock line still tell it through cpufreq, in kHz.
    if (auto text = util::read_file_text("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq"))
        if (auto khz = leading_number(*text)) return *khz / 1000;
    return std::nullopt;
}

std::optional<std::uint64_t> proc_total() {
    std::error_code ec;
    std::filesystem::directory_iterator it("/proc", ec);
    if (ec) return std::nullopt;
    std::uint64_t n = 0;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        // Held as a copy, since the path from `filename()` is a temporary.
        const auto name = it->path().filename().native();
        // Without this an empty name would count as a process, because `digits` starts out true.
        if (name.empty()) continue;
        bool digits = true;
        // Process directories are named by their number: "1234" counts, "self" and "meminfo" do
        // not.
        for (char c : name) digits = digits && c >= '0' && c <= '9';
        if (digits) ++n;
    }
    return n;
}

}  // namespace

std::optional<MemInfo> parse_meminfo(std::string_view text) {
    MemInfo m;
    bool have_total = false;
    each_line(text, [&](std::string_view line) {
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return;
        // Keys are compared whole, so "SwapCached" is not taken for "Cached". If a key repeats,
        // its last readable value wins.
        const auto key = line.substr(0, colon);
        const auto value = leading_number(line.substr(colon + 1));
        if (!value) return;
        if (key == "MemTotal") {
            m.total = *value;
            have_total = true;
        } else if (key == "MemFree") {
            m.free = *value;
        } else if (key == "MemAvailable") {
            m.avail = *value;
        } else if (key == "Buffers") {
            m.buffers = *value;
        } else if (key == "Cached") {
            m.cached = *value;
        } else if (key == "SwapTotal") {
            m.swap_total = *value;
        } else if (key == "SwapFree") {
            m.swap_free = *value;
        }
    });
    // The total decides whether the text is usable at all; a MemTotal line without a readable
    // number counts as absent.
    if (!have_total) return std::nullopt;
    return m;
}

OsRelease parse_os_release(std::string_view text) {
    OsRelease r;
    each_line(text, [&](std::string_view line) {
        line = trim(line);
        if (!line.starts_with("PRETTY_NAME=")) return;
        // 12 is the length of "PRETTY_NAME=" and has to change with it.
        auto value = line.substr(12);
        std::string out;
        if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
            const char quote = value.front();
            value.remove_prefix(1);
            // Stops at the matching quote or, if there is none, at the end of the line. Text after
            // the closing quote is dropped.
            for (std::size_t i = 0; i < value.size() && value[i] != quote; ++i) {
                // shell-style escapes inside double quotes
                if (quote == '"' && value[i] == '\\' && i + 1 < value.size()) ++i;
                out += value[i];
            }
        } else {
            out = value;
        }
        // A later PRETTY_NAME line replaces an earlier one, and an empty value is stored as an
        // empty string, not as nullopt.
        r.pretty_name = std::move(out);
    });
    return r;
}

std::optional<std::uint64_t> parse_cpu_mhz(std::string_view cpuinfo) {
    std::optional<std::uint64_t> found;
    each_line(cpuinfo, [&](std::string_view line) {
        // `each_line` can't be stopped early, so the remaining lines are skipped here. A clock
        // line without a readable number leaves `found` empty and the next one is tried.
        if (found) return;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || trim(line.substr(0, colon)) != "cpu MHz") return;
        found = leading_number(line.substr(colon + 1));
    });
    return found;
}

HostReader system_reader() {
    return HostReader{
        .hostname = hostname,
        .os_type = os_type,
        .machine = machine,
        .os_release = os_release,
        .mem_info = mem_info,
        .cpu_num = cpu_num,
        .cpu_speed_mhz = cpu_speed_mhz,
        .proc_total = proc_total,
    };
}

}  // namespace zeri::cs::server
