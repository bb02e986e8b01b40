#include "cs/server/input_push_settings.h"

#include "common/values.h"
#include "cs/forward/common.h"
#include "cs/server/stream_group.h"

namespace zeri::cs::server::input_push {

boost::json::object publish_settings(const boost::json::value& doc, std::string_view app, std::string_view stream,
                                     boost::json::storage_ptr sp) {
    using common::number_at;
    using common::text_at;
    boost::json::object data(8, sp);
    data["gop"] = common::bool_at(doc, {"ingest", "gop"}) == true;
    data["stream_timeout"] = number_at(doc, {"ingest", "stream_timeout"}).value_or(4000);
    data["duplicate"] = text_at(doc, {"ingest", "security", "duplicate"}).value_or("Replace");
    // The same blocks and transcode rule as the engine stream group; transcode once, not per entry.
    data["hls"] = hls_block(doc, sp);
    data["record"] = record_block(doc, app, sp);
    data["snapshot"] = snapshot_block(doc, app, sp);
    if (auto transcode = transcode_setting(doc, sp)) data["transcode"] = std::move(*transcode);

    boost::json::array forwards(sp);
    // The registry always supplies the array; a document without one simply has no forwards.
    const auto* stored = common::at_path(doc, {"forwards"});
    const auto* app_doc = doc.if_object();
    if (stored && stored->is_array() && app_doc) {
        auto entries = forward::common::filter_forward_list(stored->get_array(), stream);
        if (!entries.empty()) forwards.emplace_back(build_engine_forward_group(*app_doc, std::move(entries), app));
    }
    data["forwards"] = std::move(forwards);
    return data;
}

}  // namespace zeri::cs::server::input_push
