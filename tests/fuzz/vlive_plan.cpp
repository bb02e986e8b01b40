// A broadcast plan item as conf/vlive.json holds it (written by hand or by a route). What reads
// as a plan keeps its invariants, and its start shown in local time reads back as the same
// instant, also in the hours a clock change skips or repeats.
#include <ctime>

#include <fmt/format.h>

#include "core/json.h"
#include "fuzz.h"
#include "vlive/plan.h"

using namespace zeri;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::use_daylight_saving_zone();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in = fuzz::as_text(data, size);
    auto item = json::parse(in);
    if (!item) return 0;
    // Whatever is where a plan's directory and names go must be judged without a fault.
    for (const auto* key : {"file_dir", "id"})
        if (const auto* v = item->is_object() ? item->get_object().if_contains(key) : nullptr; v && v->is_string()) {
            (void)vlive::is_plan_dir(v->get_string());
            (void)vlive::is_plan_file_name(v->get_string());
        }

    const auto plan = vlive::to_vplan(*item);
    if (!plan) return 0;
    FUZZ_CHECK(!plan->id.empty() && !plan->file_dir.empty(), fuzz::escaped(in));
    FUZZ_CHECK(!plan->end || *plan->end > plan->start, fuzz::escaped(in));
    FUZZ_CHECK(plan->is_due(plan->start) && !plan->is_due(plan->end_or_default()), fuzz::escaped(in));
    if (plan->start == 0) return 0;  // a start that is no number reads as the epoch

    const std::time_t t = static_cast<std::time_t>(plan->start);
    std::tm tm{};
    FUZZ_CHECK(::localtime_r(&t, &tm), fuzz::escaped(in));
    // Seconds come only from odd texts such as a date "2024050108:30:15" without a time; a plan
    // shown the way the routes write it has none.
    if (tm.tm_sec != 0) return 0;
    const boost::json::value shown{
        {"id", "p"},
        {"file_dir", "/d"},
        {"start",
         {{"date", fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday)},
          {"time", fmt::format("{:02}:{:02}", tm.tm_hour, tm.tm_min)}}}};
    const auto again = vlive::to_vplan(shown);
    FUZZ_CHECK(again && again->start == plan->start,
               fmt::format("{} -> {}", fuzz::escaped(in), json::compact(shown)));
    return 0;
}
