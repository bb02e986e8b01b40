// One broadcast plan of a virtual live channel, read from a plan item of conf/vlive.json, and the
// local wall-clock instants its start and end name.
#pragma once
#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zeri::vlive {

// A plan without an end runs this long after its start.
inline constexpr std::uint64_t kDefaultPlanSeconds = 43200;

struct VPlan {
    std::string id;
    std::uint64_t start = 0;           // Unix seconds of the local start date-time
    std::optional<std::uint64_t> end;  // Unix seconds, later than start
    std::string file_dir;
    std::vector<std::string> file_name;
    bool is_loop = false;
    std::optional<std::uint64_t> update;  // Unix milliseconds of the last edit

    std::uint64_t end_or_default() const { return end ? *end : start + kDefaultPlanSeconds; }
    // start <= now < end instant; instants, so a clock change on the way changes nothing.
    bool is_due(std::uint64_t now) const { return start <= now && now < end_or_default(); }
    bool operator==(const VPlan&) const = default;
};

// nullopt when the item is not a usable plan. A start whose fields are not numbers reads as the
// epoch and such an end as none; fields that are numbers but name no day or clock time refuse the
// item. A local time a clock change skips or repeats still names one instant (local_instant).
std::optional<VPlan> to_vplan(const boost::json::value& item);

// Unix seconds of a local wall-clock date-time. A time that a clock change skips is read with the
// offset from before the change (02:30 on the night the clocks go from 02:00 to 03:00 is 03:30
// summer time); a repeated time is its first occurrence. nullopt outside the calendar or clock, and
// before 1970.
std::optional<std::uint64_t> local_instant(int year, int month, int day, int hour, int minute, int second);

// Where a plan may read its files: an absolute directory without ".." segments or NUL, and names
// that are one plain path segment. Anything else is never opened.
bool is_plan_dir(std::string_view dir);
bool is_plan_file_name(std::string_view name);

}  // namespace zeri::vlive
