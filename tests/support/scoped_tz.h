// Local time for the tests: a zone pinned for one scope, the host's put back afterwards (localtime_r
// and mktime only reread TZ after tzset()), and the tests' own reckoning of local instants.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace zeri::test {

class ScopedTz {
public:
    explicit ScopedTz(const char* tz) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~ScopedTz() {
        if (old_)
            ::setenv("TZ", old_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    ScopedTz(const ScopedTz&) = delete;
    ScopedTz& operator=(const ScopedTz&) = delete;

private:
    std::optional<std::string> old_;
};

// Epoch milliseconds of a local wall-clock time in the zone now set, worked out by mktime alone:
// the tests' own reckoning, apart from the code's.
inline std::uint64_t local_ms(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return static_cast<std::uint64_t>(std::mktime(&tm)) * 1000 + static_cast<std::uint64_t>(ms);
}

}  // namespace zeri::test
