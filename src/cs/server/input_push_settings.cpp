#include "cs/server/input_push_settings.h"

#include "common/arena.h"
#include "common/doc_cache.h"
#include "common/json.h"
#include "common/values.h"
#include "cs/forward/common.h"
#include "cs/server/stream_group.h"

namespace zeri::cs::server::input_push {

namespace {

// Everything of the settings but the forwards, in their order.
boost::json::object settings_head(const boost::json::value& doc, std::string_view app, const boost::json::storage_ptr& sp) {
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
    return data;
}

boost::json::array stream_forwards(const boost::json::value& doc, std::string_view app, std::string_view stream,
                                   const boost::json::storage_ptr& sp) {
    boost::json::array forwards(sp);
    // The registry always supplies the array; a document without one simply has no forwards.
    const auto* stored = common::at_path(doc, {"forwards"});
    const auto* app_doc = doc.if_object();
    if (stored && stored->is_array() && app_doc) {
        auto entries = forward::common::filter_forward_list(stored->get_array(), stream);
        if (!entries.empty()) forwards.emplace_back(build_engine_forward_group(*app_doc, std::move(entries), app));
    }
    return forwards;
}

}  // namespace

boost::json::object publish_settings(const boost::json::value& doc, std::string_view app, std::string_view stream,
                                     boost::json::storage_ptr sp) {
    boost::json::object data = settings_head(doc, app, sp);
    data["forwards"] = stream_forwards(doc, app, stream, sp);
    return data;
}

std::string publish_reply(const std::shared_ptr<const boost::json::value>& doc, std::string_view app,
                          std::string_view stream) {
    // `{"code":200,"data":{...head...,"forwards":` : the head printed without its closing brace
    thread_local common::PerVersion<std::string, 256> heads;
    std::string& head = heads.of(doc, app);
    if (head.empty()) {
        head = R"({"code":200,"data":)";
        json::compact_to(head, settings_head(*doc, app, {}));
        head.pop_back();
        head += R"(,"forwards":)";
    }
    common::RequestArena arena;
    std::string body = head;
    json::compact_to(body, stream_forwards(*doc, app, stream, arena.storage()));
    body += "}}";
    return body;
}

}  // namespace zeri::cs::server::input_push
