// What the broadcast routes check and reshape themselves, apart from the relay: the request
// bodies, the plan order and the online state of channels. Pure: values in, values out.
#pragma once
#include <boost/json.hpp>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>

namespace zeri::rs::vlive {

// Which body a route takes.
enum class Body {
    none,       // not read
    plan_add,   // a plan with `channel_id`
    plan_edit,  // a plan; `channel_id` not looked at
    channel,    // a channel document
    setting,    // {"path": text}
};

// The parsed body, or the text of the 400 that refuses it (the first check that fails).
std::expected<boost::json::value, std::string_view> check_body(Body body, std::string_view text);
// The text of the first check a parsed body fails, nullopt when it passes.
std::optional<std::string_view> body_refusal(Body body, const boost::json::value& doc);
// The 400 text of a body that is no JSON.
std::string_view not_json_refusal(Body body);

// Stable sort by start date then start time, compared as bytes; a missing or non-text part
// counts as the empty text.
void sort_plans(boost::json::array& plans);

// Sets `online_state` on every channel object: true when `live` holds its key (`app_name` + "/"
// + `stream_name`, each part only when it is a text). A present key keeps its place.
void mark_online(boost::json::array& channels, const std::function<bool(std::string_view)>& live);

}  // namespace zeri::rs::vlive
