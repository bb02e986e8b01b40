// What the fuzz targets share: checks that stop the run with a message, a scratch directory of
// the process, and logging that is formatted but kept nowhere.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace zeri::fuzz {

// Prints what failed (and the detail) and aborts, which libFuzzer records as a crash with its input.
[[noreturn]] void fail(const char* check, const char* file, int line, std::string_view detail = {});

// A fresh directory of this process below the system's temporary directory, removed at exit.
const std::filesystem::path& scratch_dir();

// Every log record at debug level goes through its formatting and then to /dev/null, so the
// log lines a parser writes about its input are exercised too.
void log_to_nowhere();

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The input cut at its first "\n": the first line (a header value, a name) and the rest.
inline std::pair<std::string_view, std::string_view> first_line(std::string_view in) {
    const auto nl = in.find('\n');
    if (nl == std::string_view::npos) return {in, {}};
    return {in.substr(0, nl), in.substr(nl + 1)};
}

// Local time in a zone with daylight saving (Europe/Berlin), so the skipped and repeated hours of
// its changes are exercised wherever a reader turns names into times.
void use_daylight_saving_zone();

// Printable form of bytes for a failure message.
std::string escaped(std::string_view bytes);

}  // namespace zeri::fuzz

#define FUZZ_CHECK(cond, ...)                                                                 \
    do {                                                                                      \
        if (!(cond)) ::zeri::fuzz::fail(#cond, __FILE__, __LINE__ __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)
