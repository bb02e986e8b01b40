/*
 * Thins out a repeating warning: an occurrence is either admitted or counted, and the count is
 * later logged in place of those lines. Both outcomes restart the same period, under one mutex.
 */
#include "logger/repeats.h"

#include "logger/log.h"

namespace zeri::logger {

bool Repeats::admit(Clock::time_point now) {
    std::lock_guard lock(mu_);
    if (left_out_ == 0 && (!last_line_ || now - *last_line_ >= kPeriod)) {
        last_line_ = now;
        return true;
    }
    ++left_out_;
    return false;
}

std::size_t Repeats::left_out(Clock::time_point now) {
    std::lock_guard lock(mu_);
    // A nonzero count means admit() has already set last_line_, so the dereference holds.
    if (left_out_ == 0 || now - *last_line_ < kPeriod) return 0;
    last_line_ = now;
    return std::exchange(left_out_, 0);
}

void log_left_out(std::string_view target, Repeats::Clock::time_point now, std::initializer_list<Repeats*> kinds) {
    for (Repeats* r : kinds)
        if (const std::size_t n = r->left_out(now)) log(Level::WARN, target, "{} : {} more like it left out", r->what(), n);
}

bool admit_after_left_out(std::string_view target, Repeats& repeats, Repeats::Clock::time_point now) {
    // Goes first because admit() refuses while a count is pending.
    log_left_out(target, now, {&repeats});
    return repeats.admit(now);
}

}  // namespace zeri::logger
