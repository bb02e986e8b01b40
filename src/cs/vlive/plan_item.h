// The broadcast plan item: the checks of the add and edit bodies, the item they store, and the
// test that keeps a channel's plans from overlapping.
#pragma once
#include <boost/json.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.h"

namespace zeri::cs::vlive {

enum class PlanRoute { Add, Edit };

// The window a plan plays in: [start, end), an absent end meaning start + 43200 s.
struct PlanWindow {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

// The body checks in the route's order, up to the files the plan names: the first refusal, or the
// plan's window. Dates and times must name a local instant (YYYY-MM-DD, HH:MM), an end has both
// halves and lies after the start; the directory is absolute without ".." and each file one plain
// name inside it.
std::expected<PlanWindow, net::Response> check_plan_body(const boost::json::value& body, PlanRoute route);

// The request body of a plan add or edit, read and checked: the body object and its window, or
// the refusal to answer.
struct CheckedPlan {
    boost::json::object body;
    PlanWindow window;
};
std::expected<CheckedPlan, net::Response> read_plan_body(const net::Request& req, PlanRoute route);

// The stored item made from a checked body: the request-only keys taken out (the last key moves
// into each gap), then `start`, `end`, `id` (add) or `id`, `start`, `end`, `update` (edit) set in
// place or appended.
boost::json::object make_plan_item(boost::json::object body, PlanRoute route, std::string id,
                                   std::optional<std::uint64_t> update_ms = std::nullopt);

// Whether `window` shares an instant with one of the channel's plans (those that make a plan);
// with `skip_id`, plans of that id are not compared (the one being edited).
bool dt_is_across(const boost::json::array& plans, const PlanWindow& window,
                  std::optional<std::string_view> skip_id = std::nullopt);
// The refusal of a plan that meets another one.
inline constexpr std::string_view kPlanConflict = "播出计划的时间范围有冲突";

}  // namespace zeri::cs::vlive
