/*
 * Reads comma-separated "name=number" lists into a copy of the caller's periods or bounds. Both
 * public readers run on one template that splits and checks the pairs, and each passes it a setter
 * that finds the field for a name and stores the number. The first bad pair ends the reading with
 * a text that quotes it, and the half-changed copy is dropped, so a caller gets either a complete
 * result or an error. A shared default context is also kept here for callers that were handed
 * none.
 */
#include "core/context.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

namespace zeri::core {

namespace {

using Member = std::chrono::milliseconds Periods::*;

// The size must match the rows. With a row too few, the spare entry would have an empty name and a
// null member pointer, and the pair "=5" would match it and write through that pointer.
constexpr std::array<std::pair<std::string_view, Member>, 10> kNames{{
    {"vod_session_idle", &Periods::vod_session_idle},
    {"vod_session_sweep", &Periods::vod_session_sweep},
    {"invite_answer", &Periods::invite_answer},
    {"invite_pass", &Periods::invite_pass},
    {"device_save", &Periods::device_save},
    {"cascade_numbering", &Periods::cascade_numbering},
    {"relay_deadline_config", &Periods::relay_deadline_config},
    {"relay_deadline_engine", &Periods::relay_deadline_engine},
    {"relay_deadline_rest", &Periods::relay_deadline_rest},
    {"reply_idle", &Periods::reply_idle},
}};

constexpr std::int64_t kLongestMs = 24LL * 3600 * 1000;
constexpr std::int64_t kLargestBound = 1000000000;

// How the failures of one kind of pair list are told.
struct PairWords {
    std::string_view form;   // "not name=<form> : <pair>"
    std::string_view value;  // "not <value> : <pair>"
    std::string_view name;   // "no such <name> : <name>"
};

// Hands each "name=number" pair of `text` (comma separated) to `set`, which answers whether it
// knows the name; a number outside [least, most], a malformed pair or an unknown name is an error
// naming it.
template <class Set>
std::expected<void, std::string> read_pairs(std::string_view text, std::int64_t least, std::int64_t most,
                                            const PairWords& words, Set set) {
    while (!text.empty()) {
        const auto comma = text.find(',');
        const std::string_view pair = text.substr(0, comma);
        // "a=1,b=2" gives the pair "a=1" and leaves "b=2". After "a=1," nothing is left and the
        // loop ends, so a trailing comma is accepted, while a leading or doubled one yields an
        // empty pair, which has no "=".
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        const auto eq = pair.find('=');
        if (eq == std::string_view::npos) return std::unexpected(fmt::format("not name={} : {}", words.form, pair));
        const auto name = pair.substr(0, eq);
        const auto number = pair.substr(eq + 1);
        std::int64_t n = 0;
        const auto [at, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
        // from_chars stops at the first character it can't use, so "5s" is caught only by the end
        // check. A number too large for 64 bits is caught by `ec`.
        if (number.empty() || ec != std::errc() || at != number.data() + number.size() || n < least || n > most)
            return std::unexpected(fmt::format("not {} : {}", words.value, pair));
        if (!set(name, n)) return std::unexpected(fmt::format("no such {} : {}", words.name, name));
    }
    return {};
}

}  // namespace

std::expected<Periods, std::string> periods_from(std::string_view text, Periods base) {
    auto read = read_pairs(text, 1, kLongestMs, {"milliseconds", "a period in milliseconds", "period"},
                           [&](std::string_view name, std::int64_t ms) {
                               for (const auto& [known, member] : kNames)
                                   if (known == name) {
                                       // A name given twice is simply stored twice, so the last
                                       // pair wins.
                                       base.*member = std::chrono::milliseconds(ms);
                                       return true;
                                   }
                               return false;
                           });
    if (!read) return std::unexpected(std::move(read.error()));
    return base;
}

std::expected<Bounds, std::string> bounds_from(std::string_view text, Bounds base) {
    auto read = read_pairs(text, 1, kLargestBound, {"number", "a bound", "bound"},
                           [&](std::string_view name, std::int64_t n) {
                               if (name == "sync_peer_files") base.sync_peer_files = static_cast<std::size_t>(n);
                               else if (name == "statistics_bytes") base.statistics_bytes = static_cast<std::size_t>(n);
                               else return false;
                               return true;
                           });
    if (!read) return std::unexpected(std::move(read.error()));
    return base;
}

const Context& default_context() {
    static const Context defaults;
    return defaults;
}

}  // namespace zeri::core
