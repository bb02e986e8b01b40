#include "vlive/plan.h"

#include <algorithm>
#include <ctime>

#include "core/date.h"
#include "core/values.h"
#include "util/names.h"

namespace zeri::vlive {
namespace {

constexpr std::size_t kDateTimeLength = 15;

// date "2024-05-01" + time "08:30" -> "20240501_083000"; minute resolution, so a time with
// seconds gives a text of the wrong length.
std::string date_time_text(const boost::json::value& item, std::string_view key) {
    std::string text = core::text_at(item, {key, "date"}).value_or("");
    if (auto time = core::text_at(item, {key, "time"})) text += "_" + *time + "00";
    std::erase_if(text, [](char c) { return c == '-' || c == ':'; });
    return text;
}

// A 15-byte "YYYYMMDD_HHMMSS" text: fields that are not numbers, or the instant they name.
struct TextInstant {
    bool numbers = false;
    std::optional<std::uint64_t> instant;
};

TextInstant read_text(std::string_view text) {
    const auto year = core::parse_field(text.substr(0, 4), false);
    const auto month = core::parse_field(text.substr(4, 2), false);
    const auto day = core::parse_field(text.substr(6, 2), false);
    const auto hour = core::parse_field(text.substr(9, 2), false);
    const auto minute = core::parse_field(text.substr(11, 2), false);
    const auto second = core::parse_field(text.substr(13, 2), false);
    if (!year || !month || !day || !hour || !minute || !second) return {};
    return {true, local_instant(*year, *month, *day, *hour, *minute, *second)};
}

bool same_fields(const std::tm& tm, int year, int month, int day, int hour, int minute, int second) {
    return tm.tm_year == year - 1900 && tm.tm_mon == month - 1 && tm.tm_mday == day && tm.tm_hour == hour &&
           tm.tm_min == minute && tm.tm_sec == second;
}

}  // namespace

std::optional<std::uint64_t> local_instant(int year, int month, int day, int hour, int minute, int second) {
    if (!core::local_time_ms(year, month, day, hour, minute, second, 0)) return std::nullopt;
    // Read the text once as standard and once as summer time: what comes back unchanged is a real
    // local time (two of them in a repeated hour: the earlier); when neither does, the clocks
    // jumped over it and the later reading carries the offset from before the jump.
    std::optional<std::time_t> exact, shifted;
    for (int isdst : {0, 1}) {
        std::tm tm{};
        tm.tm_year = year - 1900;
        tm.tm_mon = month - 1;
        tm.tm_mday = day;
        tm.tm_hour = hour;
        tm.tm_min = minute;
        tm.tm_sec = second;
        tm.tm_isdst = isdst;
        tm.tm_wday = -1;  // left alone by a failing mktime, since -1 is also a valid instant
        const std::time_t t = std::mktime(&tm);
        if (tm.tm_wday < 0) continue;
        if (same_fields(tm, year, month, day, hour, minute, second) && tm.tm_isdst == isdst)
            exact = exact ? std::min(*exact, t) : t;
        else
            shifted = shifted ? std::max(*shifted, t) : t;
    }
    const auto found = exact ? exact : shifted;
    if (!found || *found < 0) return std::nullopt;
    return static_cast<std::uint64_t>(*found);
}

std::optional<VPlan> to_vplan(const boost::json::value& item) {
    VPlan plan;
    auto id = core::text_at(item, {"id"});
    if (!id || id->empty()) return std::nullopt;
    plan.id = std::move(*id);

    const std::string start_text = date_time_text(item, "start");
    if (start_text.size() != kDateTimeLength) return std::nullopt;
    const auto start = read_text(start_text);
    if (start.numbers && !start.instant) return std::nullopt;
    plan.start = start.instant.value_or(0);

    // The routes store a plan without an end as two empty texts.
    const bool has_end = !core::text_at(item, {"end", "date"}).value_or("").empty() ||
                         !core::text_at(item, {"end", "time"}).value_or("").empty();
    if (has_end) {
        const std::string end_text = date_time_text(item, "end");
        if (end_text.size() != kDateTimeLength) return std::nullopt;
        const auto end = read_text(end_text);
        if (end.numbers) {
            if (!end.instant || *end.instant <= plan.start) return std::nullopt;
            plan.end = *end.instant;
        }
    }

    auto dir = core::text_at(item, {"file_dir"});
    if (!dir || dir->empty()) return std::nullopt;
    plan.file_dir = std::move(*dir);

    if (const auto* names = core::at_path(item, {"file_name"}); names && names->is_array()) {
        for (const auto& name : names->get_array())
            plan.file_name.emplace_back(name.is_string() ? std::string(name.get_string()) : std::string());
    }
    plan.is_loop = core::bool_at(item, {"is_loop"}).value_or(false);
    plan.update = core::number_at(item, {"update"});
    return plan;
}

bool is_plan_dir(std::string_view dir) {
    if (!dir.starts_with('/') || dir.find('\0') != std::string_view::npos) return false;
    for (std::size_t at = 0; at <= dir.size();) {
        const auto slash = std::min(dir.find('/', at), dir.size());
        if (dir.substr(at, slash - at) == "..") return false;
        at = slash + 1;
    }
    return true;
}

bool is_plan_file_name(std::string_view name) { return util::is_valid_name(name); }

}  // namespace zeri::vlive
