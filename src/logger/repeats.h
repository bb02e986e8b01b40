// A warning that outside input can repeat as fast as it sends (one per datagram or packet): the
// first is logged as it always was, the ones after it are counted, and at most one line a period
// gives their count. One per kind of warning and per session or source, so one sender cannot fill
// the disk at its line rate. The time is handed in.
#pragma once
#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zeri::logger {

class Repeats {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kPeriod = std::chrono::seconds(1);

    // `what` names the warning in the line of the count: its text without the values.
    explicit Repeats(std::string what) : what_(std::move(what)) {}
    Repeats(const Repeats&) = delete;
    Repeats& operator=(const Repeats&) = delete;

    // Whether this occurrence is logged: the first, and the first after a quiet period. Any other
    // is counted.
    bool admit(Clock::time_point now);
    // How many were left out since the last line, once a period has passed since it (a line with
    // that count is then due, and counting starts again); 0 when no such line is due.
    std::size_t left_out(Clock::time_point now);
    const std::string& what() const { return what_; }

private:
    std::mutex mu_;
    const std::string what_;
    std::optional<Clock::time_point> last_line_;
    std::size_t left_out_ = 0;
};

// The line of each count that is due, at warning level under `target` (the target of the
// warnings themselves). Also for a loop that wakes without an occurrence, so that the count of a
// burst comes out about a period after it.
void log_left_out(std::string_view target, Repeats::Clock::time_point now, std::initializer_list<Repeats*> kinds);
// The line of the count of `repeats` when it is due, then whether it admits this occurrence.
bool admit_after_left_out(std::string_view target, Repeats& repeats, Repeats::Clock::time_point now);

}  // namespace zeri::logger

// Whether this occurrence of the kind `repeats` counts is logged, the line of the count that is
// due given first under the file's target: for a warning of more than one line.
#define ZLOG_ADMITS_REPEATED(repeats, now) ::zeri::logger::admit_after_left_out(kLogTarget, (repeats), (now))

// A warning of a kind that outside input repeats: the count due first, then the warning itself
// when `repeats` admits it.
#define ZLOG_WARN_REPEATED(repeats, now, ...)                           \
    do {                                                                \
        if (ZLOG_ADMITS_REPEATED(repeats, now)) ZLOG_WARN(__VA_ARGS__); \
    } while (0)
