/*
 * Reads the start-up configuration: the RTMP target is returned to the caller, while the channels'
 * plans go into the shared VLIVE_PLAN_LIST. Settings absent from the document keep RtmpTarget's
 * defaults.
 */
#include "vlive/conf.h"

#include <vector>

#include "common/app_conf.h"
#include "core/json.h"
#include "core/values.h"
#include "vlive/registry.h"

namespace zeri::vlive {

namespace {

std::string text_value(const boost::json::value& v, std::string_view key) {
    return core::text_at(v, {key}).value_or("");
}

// A missing or non-array `plan` gives an empty list, and items that to_vplan() turns down are left
// out without failing the channel.
std::vector<VPlan> channel_plans(const boost::json::value& channel) {
    std::vector<VPlan> plans;
    if (const auto* items = core::at_path(channel, {"plan"}); items && items->is_array()) {
        for (const auto& item : items->get_array())
            if (auto plan = to_vplan(item)) plans.push_back(std::move(*plan));
    }
    sort_by_start(plans);
    return plans;
}

}  // namespace

std::filesystem::path conf_file() { return common::conf_dir() / "vlive.json"; }

std::optional<RtmpTarget> load_conf(const std::filesystem::path& path) {
    auto doc = json::read_document(path);
    if (!doc) return std::nullopt;

    // Numbers keep their low bits, as the unsigned widths they are read into.
    RtmpTarget target;
    if (auto host = core::text_at(*doc, {"rtmp", "host"})) target.host = *host;
    // With only the low 16 bits kept, 65537 would become port 1.
    if (auto port = core::number_at(*doc, {"rtmp", "port"})) target.port = static_cast<std::uint16_t>(*port);
    if (auto t = core::number_at(*doc, {"rtmp", "connect_timeout"}))
        target.connect_timeout_ms = static_cast<std::uint32_t>(*t);
    if (auto t = core::number_at(*doc, {"rtmp", "reconnect_interval"}))
        target.reconnect_interval_ms = static_cast<std::uint32_t>(*t);

    if (const auto* channels = core::at_path(*doc, {"channels"}); channels && channels->is_array()) {
        for (const auto& channel : channels->get_array()) {
            // A channel without `enable` compares unequal to false and is loaded.
            if (core::bool_at(channel, {"enable"}) == false) continue;
            // A channel without plans is inserted too, with an empty list; missing names count as
            // empty strings in the key.
            VLIVE_PLAN_LIST().insert(channel_key(text_value(channel, "app_name"), text_value(channel, "stream_name")),
                                     channel_plans(channel));
        }
    }
    return target;
}

}  // namespace zeri::vlive
