#include "cs/server/input_push_settings.h"

#include <fmt/format.h>

#include "common/values.h"
#include "cs/forward/common.h"

namespace zeri::cs::server::input_push {

namespace {

using common::bool_at;
using common::number_at;
using common::text_at;

// A configured directory with its trailing slashes dropped, then the application's own folder.
std::string app_dir(const boost::json::value& doc, std::string_view section, std::string_view fallback,
                    std::string_view app) {
    auto path = text_at(doc, {section, "path"});
    if (!path) return fmt::format("{}/{}", fallback, app);
    std::string_view p = *path;
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    return fmt::format("{}/{}", p, app);
}

}  // namespace

boost::json::object hls_block(const boost::json::value& doc) {
    const auto cdn_origin = bool_at(doc, {"playback", "http", "cdn_origin"});
    const bool session_enable = cdn_origin ? !*cdn_origin : true;
    const bool enable = bool_at(doc, {"playback", "hls", "enable"}).value_or(true);
    boost::json::object hls;
    hls["enable"] = enable;
    if (!enable) {
        // A switched-off HLS output reads none of its other settings.
        hls["fmp4_merge"] = false;
        hls["session_enable"] = session_enable;
        hls["max_segment_duration"] = 4000u;
        hls["max_segment_count"] = 3u;
        hls["min_segment_count"] = 1u;
        hls["name_10s"] = false;
        hls["print_seg"] = false;
        return hls;
    }
    hls["fmp4_merge"] = bool_at(doc, {"playback", "hls", "fmp4_merge"}).value_or(false);
    hls["session_enable"] = session_enable;
    hls["max_segment_duration"] = number_at(doc, {"playback", "hls", "max_segment_duration"}).value_or(4000);
    hls["max_segment_count"] = number_at(doc, {"playback", "hls", "max_segment_count"}).value_or(3);
    hls["min_segment_count"] = number_at(doc, {"playback", "hls", "min_segment_count"}).value_or(1);
    hls["name_10s"] = cdn_origin == true ? bool_at(doc, {"playback", "hls", "name_10s"}).value_or(false) : false;
    hls["print_seg"] = bool_at(doc, {"playback", "hls", "print_seg"}).value_or(false);
    return hls;
}

boost::json::object record_block(const boost::json::value& doc, std::string_view app) {
    boost::json::object record;
    record["enable"] = bool_at(doc, {"record", "enable"}).value_or(false);
    record["enable_fmp4"] = bool_at(doc, {"record", "fmp4"}).value_or(false);
    record["path"] = app_dir(doc, "record", "/usr/local/nvr", app);
    record["max_segment_duration"] = number_at(doc, {"record", "max_segment_duration"}).value_or(10000);
    return record;
}

boost::json::object snapshot_block(const boost::json::value& doc, std::string_view app) {
    const std::string format = text_at(doc, {"snapshot", "format"}).value_or("jpg");
    const std::string strategy = text_at(doc, {"snapshot", "strategy"}).value_or("Replace");
    boost::json::object snapshot;
    snapshot["enable"] = bool_at(doc, {"snapshot", "enable"}).value_or(false);
    snapshot["path"] = app_dir(doc, "snapshot", "/usr/local/snapshot", app);
    snapshot["max_segment_duration"] = number_at(doc, {"snapshot", "max_segment_duration"}).value_or(5000);
    // One file that each snapshot replaces, or a time-stamped file per snapshot.
    snapshot["format"] = strategy == "Replace" ? "snapshot." + format : "snapshot_%Y%m%d_%H%M%S_%3f." + format;
    return snapshot;
}

std::optional<std::pair<std::string, std::string>> transcode_codecs(const boost::json::value& doc) {
    if (bool_at(doc, {"transcode", "enable"}) != true) return std::nullopt;
    std::string audio = text_at(doc, {"transcode", "audio", "codec"}).value_or("");
    std::string video = text_at(doc, {"transcode", "video", "codec"}).value_or("");
    if ((audio != "aac" && audio != "pass") || (video != "h264" && video != "pass")) return std::nullopt;
    return std::pair{std::move(video), std::move(audio)};
}

boost::json::object publish_settings(const boost::json::value& doc, std::string_view app, std::string_view stream) {
    boost::json::object data;
    data["gop"] = bool_at(doc, {"ingest", "gop"}) == true;
    data["stream_timeout"] = number_at(doc, {"ingest", "stream_timeout"}).value_or(4000);
    data["duplicate"] = text_at(doc, {"ingest", "security", "duplicate"}).value_or("Replace");
    data["hls"] = hls_block(doc);
    data["record"] = record_block(doc, app);
    data["snapshot"] = snapshot_block(doc, app);
    if (auto codecs = transcode_codecs(doc)) {
        boost::json::object transcode;
        transcode["video"] = codecs->first;
        transcode["audio"] = codecs->second;
        data["transcode"] = std::move(transcode);
    }

    boost::json::array forwards;
    // The registry always supplies the array; a document without one simply has no forwards.
    const auto* stored = common::at_path(doc, {"forwards"});
    if (stored && stored->is_array()) {
        auto entries = forward::common::filter_forward_list(stored->get_array(), stream);
        if (!entries.empty()) {
            boost::json::array list;
            for (auto& e : entries) list.emplace_back(std::move(e));
            boost::json::object group;
            group["app"] = app;
            const auto* connection = common::at_path(doc, {"forward", "connection"});
            group["connection"] = connection ? *connection : boost::json::value(nullptr);
            group["list"] = std::move(list);
            forwards.emplace_back(std::move(group));
        }
    }
    data["forwards"] = std::move(forwards);
    return data;
}

}  // namespace zeri::cs::server::input_push
