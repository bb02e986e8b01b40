// One broadcast plan of a virtual live channel, read from a plan item of conf/vlive.json.
#pragma once
#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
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
    bool operator==(const VPlan&) const = default;
};

// nullopt when the item is not a usable plan.
std::optional<VPlan> to_vplan(const boost::json::value& item);

}  // namespace zeri::vlive
