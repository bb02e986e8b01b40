#include "vlive/plan.h"

#include <algorithm>

#include "core/date.h"
#include "core/values.h"

namespace zeri::vlive {
namespace {

// date "2024-05-01" + time "08:30" -> "20240501_083000"; minute resolution, so a time with
// seconds gives a text of the wrong length.
std::string date_time_text(const boost::json::value& item, std::string_view key) {
    std::string text = core::text_at(item, {key, "date"}).value_or("");
    if (auto time = core::text_at(item, {key, "time"})) text += "_" + *time + "00";
    std::erase_if(text, [](char c) { return c == '-' || c == ':'; });
    return text;
}

std::optional<std::uint64_t> local_seconds(const std::string& text) {
    auto t = core::get_date_time_from_yyyymmdd_hhmmss(text);
    if (!t || *t < 0) return std::nullopt;
    return static_cast<std::uint64_t>(*t);
}

constexpr std::size_t kDateTimeLength = 15;

}  // namespace

std::optional<VPlan> to_vplan(const boost::json::value& item) {
    VPlan plan;
    auto id = core::text_at(item, {"id"});
    if (!id || id->empty()) return std::nullopt;
    plan.id = std::move(*id);

    const std::string start_text = date_time_text(item, "start");
    if (start_text.size() != kDateTimeLength) return std::nullopt;
    plan.start = local_seconds(start_text).value_or(0);

    const std::string end_text = date_time_text(item, "end");
    if (!end_text.empty()) {
        if (end_text.size() != kDateTimeLength) return std::nullopt;
        if (auto end = local_seconds(end_text)) {
            if (*end <= plan.start) return std::nullopt;
            plan.end = *end;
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

}  // namespace zeri::vlive
