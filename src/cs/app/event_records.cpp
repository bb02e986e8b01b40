/*
 * Filters the lines of one day's event file into an event list and into an HLS segment report. For
 * the list, EventQuery::of settles path, window and filters once, and keep then judges each line
 * by itself. For the report, EventReportPass reads a slice per step and carries its counts and
 * lists in State between steps, so step must be repeated until it returns true before report is
 * taken. Both paths take their limits from local_window and skip lines that do not parse.
 */
#include "cs/app/event_records.h"
#include "util/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <climits>

#include "common/event_file.h"
#include "core/date.h"
#include "core/values.h"

namespace zeri::cs::app {

namespace {

// Digits with an optional leading sign ("-" only where `allow_minus`), nothing else.
std::optional<int> read_number(std::string_view text, std::size_t pos, std::size_t len, bool allow_minus) {
    // substr throws when pos lies past the end, so a short text such as "9" read at 3 gives
    // nullopt here and takes the caller's default.
    if (pos >= text.size()) return std::nullopt;
    return core::parse_field(text.substr(pos, len), allow_minus);
}

}  // namespace

std::optional<DayWindow> local_window(std::string_view date, std::string_view start_time, std::string_view end_time) {
    // Each part falls back by itself: "20240305" with start "08:30" and an empty end gives
    // 20240305_083000 to 20240305_235959. The character between hour and minute is not looked at.
    const int year = read_number(date, 0, 4, true).value_or(2022);
    const int month = read_number(date, 4, 2, false).value_or(1);
    const int day = read_number(date, 6, 2, false).value_or(1);
    const int start_hour = read_number(start_time, 0, 2, false).value_or(0);
    const int start_minute = read_number(start_time, 3, 2, false).value_or(0);
    const int end_hour = read_number(end_time, 0, 2, false).value_or(23);
    const int end_minute = read_number(end_time, 3, 2, false).value_or(59);

    // The shared local-time reader refuses what the calendar cannot name and what a clock
    // change makes ambiguous, which is exactly when no window exists.
    auto local = [&](int hour, int minute, int second) {
        return core::get_date_time_from_yyyymmdd_hhmmss(
            fmt::format("{:04}{:02}{:02}_{:02}{:02}{:02}", year, month, day, hour, minute, second));
    };
    const auto start = local(start_hour, start_minute, 0);
    const auto end = local(end_hour, end_minute, 59);
    if (!start || !end) return std::nullopt;
    // The added 999 takes in the whole last second, so an event at 23:59:59.500 still belongs to
    // the day.
    return DayWindow{*start * 1000, *end * 1000 + 999};
}

namespace {

// An empty filter lets everything through. A set sid or protocol refuses an event that lacks the
// field, whereas remote_host tests only the fields that are there: an event with neither
// remote_host nor url passes, and one with both must match in both. Protocol ignores case.
bool passes_filters(const EventObj& e, const std::string& sid, const std::string& remote_host,
                    const std::string& protocol) {
    if (!sid.empty() && e.sid != sid) return false;
    if (!remote_host.empty()) {
        if (e.remote_host && *e.remote_host != remote_host) return false;
        if (e.url && e.url->find(remote_host) == std::string::npos) return false;
    }
    if (!protocol.empty() && (!e.protocol || util::to_upper(*e.protocol) != util::to_upper(protocol))) return false;
    return true;
}

// Unclassified marks a detail without both timestamps; EventQuery::keep drops it even when Info
// events are wanted.
enum class Level { Info, Warn, Unclassified };

// Only "Process" events carry the timing values that make a warning.
Level classify(const EventObj& e) {
    if (!e.detail) return Level::Info;
    const auto& d = *e.detail;
    const auto abs_ts = core::number_at(d, {"abs_ts"});
    const auto first_abs_ts = core::number_at(d, {"first_abs_ts"});
    if (!abs_ts || !first_abs_ts) return Level::Unclassified;
    const auto drop = core::text_at(d, {"drop"});
    const auto duration = core::number_at(d, {"duration"});
    // Any one sign is enough. With abs_ts 1000 and no other sign, first_abs_ts 999 warns, 1500
    // does not and 1501 does. The "less than" test comes first, so the subtraction is reached only
    // when it cannot go below zero.
    const bool warn = (drop && !drop->empty()) || core::bool_at(d, {"plus1"}) == true ||
                      (duration && *duration < 10000) || *first_abs_ts < *abs_ts ||
                      *first_abs_ts - *abs_ts > 500;
    return warn ? Level::Warn : Level::Info;
}

}  // namespace

std::optional<EventObj> read_event(std::string_view line) {
    auto rec = json::read_record<EventObj>(line);
    if (!rec) return std::nullopt;
    return std::move(*rec);
}

std::optional<EventQuery> EventQuery::of(const std::string& category, const std::string& app_name,
                                         const std::string& stream_name, const std::string& date,
                                         const std::string& start_time, const std::string& end_time,
                                         const std::string& sid, const std::string& remote_host,
                                         const std::string& protocol, bool only_warn_log) {
    const auto window = local_window(date, start_time, end_time);
    auto path = zeri::common::event_file_path(app_name, stream_name, date, category);
    if (!window || !path) return std::nullopt;
    EventQuery q;
    q.path_ = std::move(*path);
    q.start_ = static_cast<std::uint64_t>(window->start_ms);
    q.end_ = static_cast<std::uint64_t>(window->end_ms);
    q.sid_ = sid;
    q.remote_host_ = remote_host;
    q.protocol_ = protocol;
    q.process_ = category == "Process";
    q.only_warn_log_ = only_warn_log;
    return q;
}

std::optional<EventObj> EventQuery::keep(std::string_view line) const {
    auto e = read_event(line);
    if (!e || e->timestamp < start_ || e->timestamp > end_) return std::nullopt;
    if (!passes_filters(*e, sid_, remote_host_, protocol_)) return std::nullopt;
    if (process_) {
        const auto level = classify(*e);
        if (level == Level::Unclassified || (only_warn_log_ && level == Level::Info)) return std::nullopt;
    }
    return e;
}

std::vector<EventObj> query_event(const std::string& category, const std::string& app_name,
                                  const std::string& stream_name, const std::string& date,
                                  const std::string& start_time, const std::string& end_time, const std::string& sid,
                                  const std::string& remote_host, const std::string& protocol, bool only_warn_log) {
    const auto query =
        EventQuery::of(category, app_name, stream_name, date, start_time, end_time, sid, remote_host, protocol, only_warn_log);
    if (!query) return {};
    std::vector<EventObj> kept;
    auto read = zeri::common::read_event_lines(query->path(), [&](std::string_view line) {
        if (auto e = query->keep(line)) kept.push_back(std::move(*e));
    });
    // A read that fails part way also discards the events kept so far.
    if (!read) return {};
    return kept;
}

namespace {

// The report's running state over one file.
struct Pass {
    std::uint32_t count = 0;
    std::optional<ReportEventObj> first;
    std::optional<ReportEventObj> last;
    boost::json::array sub10s, plus1, drop, delay, ahead;
    // While open, it lets the next plus1 segment into the list, which shuts it. Of three flagged
    // segments in a row the first is listed, the second reopens the gate and goes on to the rules
    // below, and the third is listed again. A false flag also opens it; a missing one leaves it as
    // it was.
    bool plus1_gate = true;

    // The first rule that applies places the segment; drop outranks plus1 so a dropped
    // segment never touches the gate.
    void place(const ReportEventObj& e) {
        // Such a segment still counts in segmentCount but joins no list.
        if (!e.detail) return;
        const auto& d = *e.detail;
        if (auto text = core::text_at(d, {"drop"}); text && !text->empty()) {
            drop.push_back(json::write_record(e));
            return;
        }
        if (auto flag = core::bool_at(d, {"plus1"})) {
            if (*flag && plus1_gate) {
                plus1_gate = false;
                plus1.push_back(json::write_record(e));
                return;
            }
            plus1_gate = true;
        }
        if (auto duration = core::number_at(d, {"duration"}); duration && *duration < 10000) {
            sub10s.push_back(json::write_record(e));
            return;
        }
        const auto abs_ts = core::number_at(d, {"abs_ts"});
        const auto first_abs_ts = core::number_at(d, {"first_abs_ts"});
        if (!abs_ts || !first_abs_ts) return;
        // With abs_ts 1000, first_abs_ts 1600 is a delay, 900 is ahead, and anything from 1000 to
        // 1500 joins no list.
        if (*first_abs_ts > *abs_ts && *first_abs_ts - *abs_ts > 500)
            delay.push_back(json::write_record(e));
        else if (*first_abs_ts < *abs_ts)
            ahead.push_back(json::write_record(e));
    }

    // Moves the lists out, so it is meant to be called once, on a finished pass.
    boost::json::object report() && {
        auto written = [](const std::optional<ReportEventObj>& e) -> boost::json::value {
            return e ? json::write_record(*e) : boost::json::value(nullptr);
        };
        boost::json::object r;
        r["segmentCount"] = count;
        r["firstSegment"] = written(first);
        r["lastSegment"] = written(last);
        r["sub10sList"] = std::move(sub10s);
        r["plus1List"] = std::move(plus1);
        r["dropList"] = std::move(drop);
        r["delayList"] = std::move(delay);
        r["aheadList"] = std::move(ahead);
        return r;
    }
};

}  // namespace

std::optional<ReportEventObj> read_report_event(std::string_view line) {
    auto rec = json::read_record<ReportEventObj>(line);
    if (!rec) return std::nullopt;
    return std::move(*rec);
}

struct EventReportPass::State {
    std::filesystem::path path;
    DayWindow window;
    std::optional<zeri::common::EventLines> lines;
    Pass pass;
    bool failed = false;

    void take(std::string_view line) {
        auto e = read_report_event(line);
        if (!e) return;
        const auto ts = e->timestamp;
        // Checked before the casts: a larger value would turn negative as a signed number and
        // compare as earlier than the window.
        if (ts > static_cast<std::uint64_t>(INT64_MAX) || static_cast<std::int64_t>(ts) < window.start_ms ||
            static_cast<std::int64_t>(ts) > window.end_ms)
            return;
        if (e->event != "HlsCutTs") return;
        // First and last follow the order of lines in the file, not the timestamps.
        if (pass.count == 0) pass.first = *e;
        pass.last = *e;
        ++pass.count;
        pass.place(*e);
    }
};

std::optional<EventReportPass> EventReportPass::of(const std::string& category, const std::string& app_name,
                                                   const std::string& stream_name, const std::string& date) {
    const auto window = local_window(date, "00:00", "23:59");
    auto path = zeri::common::event_file_path(app_name, stream_name, date, category);
    if (!window || !path) return std::nullopt;
    auto state = std::make_unique<State>();
    state->path = std::move(*path);
    state->window = *window;
    return EventReportPass(std::move(state));
}

EventReportPass::EventReportPass(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The moves and the destructor are defined here, where State is complete, because unique_ptr must
// be able to delete it.
EventReportPass::EventReportPass(EventReportPass&&) noexcept = default;
EventReportPass& EventReportPass::operator=(EventReportPass&&) noexcept = default;
EventReportPass::~EventReportPass() = default;

bool EventReportPass::step() {
    State& s = *state_;
    // The file is opened by the first step, not by of, so a file that cannot be opened shows as a
    // failed pass.
    if (!s.lines) {
        auto opened = zeri::common::EventLines::open(s.path);
        if (!opened) {
            s.failed = true;
            return true;
        }
        s.lines.emplace(std::move(*opened));
    }
    const auto done = s.lines->read(zeri::common::kEventSlice, [&s](std::string_view line) { s.take(line); });
    if (!done) s.failed = true;
    // A failed read also returns true, so that a caller looping on step stops; report then tells
    // the two apart.
    return !done || *done;
}

std::optional<boost::json::object> EventReportPass::report() && {
    // Segments gathered before a failure are not reported in part.
    if (state_->failed) return std::nullopt;
    return std::move(state_->pass).report();
}

std::optional<boost::json::object> query_event_report(const std::string& category, const std::string& app_name,
                                               const std::string& stream_name, const std::string& date) {
    auto pass = EventReportPass::of(category, app_name, stream_name, date);
    if (!pass) return std::nullopt;
    // Runs the slices back to back on the calling thread, blocking it until the file ends or
    // fails.
    while (!pass->step()) {
    }
    return std::move(*pass).report();
}

}  // namespace zeri::cs::app
