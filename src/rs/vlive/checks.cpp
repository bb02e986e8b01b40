/*
 * Refuses broadcast bodies with fixed texts, orders plans by their start and marks channels
 * online. check_body parses a text and passes the document to body_refusal, which the relay rows
 * also reach through check_as, so both ways give the same refusals. No state is kept between
 * calls; sort_plans and mark_online change the caller's array in place.
 */
#include "rs/vlive/checks.h"

#include <algorithm>
#include <array>
#include <string>

#include "core/json.h"

namespace zeri::rs::vlive {

namespace {

// Null stands for a document that is no object, a missing key and a value that is no text alike,
// so callers need one test.
const boost::json::string* text_member(const boost::json::value& doc, std::string_view key) {
    const auto* obj = doc.if_object();
    const auto* v = obj ? obj->if_contains(key) : nullptr;
    return v ? v->if_string() : nullptr;
}

// One key of a plan request: a text of exactly `size` bytes (any size when 0, but not empty), or
// for an optional key anything that is no text, or the empty text, as well.
struct PlanKey {
    std::string_view key;
    std::size_t size;
    bool optional;
    std::string_view refusal;
};

// The order decides which refusal is given when several keys are wrong. Only the byte length is
// compared: "08:30" has 5 bytes and passes as a start_time, "8:30" has 4 and is refused.
constexpr std::array<PlanKey, 5> kPlanKeys{{
    {"start_date", 10, false, "the property 'start_date' is missing or invalid"},
    {"start_time", 5, false, "the property 'start_time' is missing or invalid"},
    {"end_date", 10, true, "the property 'end_date' is invalid"},
    {"end_time", 5, true, "the property 'end_time' is invalid"},
    {"file_dir", 0, false, "the property file_dir is missing"},
}};

// For the optional end_time a number or "" is accepted, but a text that is present must still have
// its 5 bytes.
bool accepted(const boost::json::value& doc, const PlanKey& k) {
    const auto* text = text_member(doc, k.key);
    if (!text) return k.optional;
    if (text->empty()) return k.optional;
    return k.size == 0 || text->size() == k.size;
}

std::optional<std::string_view> plan_refusal(const boost::json::value& doc, bool with_channel) {
    if (with_channel) {
        const auto* channel = text_member(doc, "channel_id");
        if (!channel || channel->empty()) return "the property 'channel_id' is missing or invalid";
    }
    for (const auto& k : kPlanKeys)
        if (!accepted(doc, k)) return k.refusal;
    const auto* obj = doc.if_object();
    const auto* files = obj ? obj->if_contains("file_name") : nullptr;
    // The list must hold at least one element; the elements themselves are not looked at.
    if (!files || !files->is_array() || files->get_array().empty()) return "the property file_name is missing";
    return std::nullopt;
}

std::optional<std::string_view> channel_refusal(const boost::json::value& doc) {
    for (auto [key, refusal] : {std::pair{"channel_name", "the property channel_name is missing"},
                                std::pair{"app_name", "the property app_name is missing"},
                                std::pair{"stream_name", "the property stream_name is missing"}}) {
        const auto* text = text_member(doc, key);
        if (!text || text->empty()) return refusal;
    }
    return std::nullopt;
}

// Comparing these keys as bytes follows time only while the parts are zero-padded with the largest
// unit first, as "08:30" before "10:00". A plan without a start gets the empty key and sorts
// first.
std::string start_key(const boost::json::value& plan) {
    std::string key;
    const auto* obj = plan.if_object();
    const auto* start = obj ? obj->if_contains("start") : nullptr;
    if (!start) return key;
    if (const auto* date = text_member(*start, "date")) key += *date;
    if (const auto* time = text_member(*start, "time")) key += *time;
    return key;
}

}  // namespace

std::string_view not_json_refusal(Body body) {
    return body == Body::setting ? std::string_view("invalid request!") : std::string_view("the request body is invalid!");
}

std::optional<std::string_view> body_refusal(Body body, const boost::json::value& doc) {
    switch (body) {
        case Body::none: break;
        case Body::plan_add:
        // An edit has its channel in the path, so only an added plan must name one in the body.
        case Body::plan_edit: return plan_refusal(doc, body == Body::plan_add);
        case Body::channel: return channel_refusal(doc);
        case Body::setting:
            if (!text_member(doc, "path")) return "the property 'path' is missing";
            break;
    }
    return std::nullopt;
}

std::expected<boost::json::value, std::string_view> check_body(Body body, std::string_view text) {
    auto doc = json::parse(text);
    if (!doc) return std::unexpected(not_json_refusal(body));
    if (auto refusal = body_refusal(body, *doc)) return std::unexpected(*refusal);
    return std::move(*doc);
}

void sort_plans(boost::json::array& plans) {
    if (plans.size() < 2) return;
    std::vector<std::pair<std::string, boost::json::value>> keyed;
    keyed.reserve(plans.size());
    // std::move is only a cast here, so start_key still reads the whole plan before the new pair
    // takes its content.
    for (auto& plan : plans) keyed.emplace_back(start_key(plan), std::move(plan));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < plans.size(); ++i) plans[i] = std::move(keyed[i].second);
}

// With app_name "live" and stream_name "cam1" the key is "live/cam1"; without an app name it is
// "cam1", with no slash. The key must match the form `live` was built from.
void mark_online(boost::json::array& channels, const std::function<bool(std::string_view)>& live) {
    for (auto& element : channels) {
        auto* channel = element.if_object();
        if (!channel) continue;  // the configuration server stores objects only; anything else goes as it came
        std::string key;
        if (const auto* app = text_member(element, "app_name")) {
            key += *app;
            key += '/';
        }
        if (const auto* stream = text_member(element, "stream_name")) key += *stream;
        (*channel)["online_state"] = live(key);
    }
}

}  // namespace zeri::rs::vlive
