#include "cs/server/input_push_settings.h"

#include "core/arena.h"
#include "core/json.h"
#include "core/values.h"
#include "engine/forward_entry.h"
#include "engine/stream_group.h"

namespace zeri::cs::server {

using engine::build_engine_forward_group;
using engine::hls_block;
using engine::record_block;
using engine::snapshot_block;
using engine::transcode_setting;

namespace {

// Everything of the settings but the forwards, in their order.
boost::json::object settings_head(const boost::json::value& doc, std::string_view app, const boost::json::storage_ptr& sp) {
    using core::number_at;
    using core::text_at;
    boost::json::object data(8, sp);
    data["gop"] = core::bool_at(doc, {"ingest", "gop"}) == true;
    data["stream_timeout"] = number_at(doc, {"ingest", "stream_timeout"}).value_or(4000);
    data["duplicate"] = text_at(doc, {"ingest", "security", "duplicate"}).value_or("Replace");
    // The same blocks and transcode rule as the engine stream group; transcode once, not per entry.
    data["hls"] = hls_block(doc, sp);
    data["record"] = record_block(doc, app, sp);
    data["snapshot"] = snapshot_block(doc, app, sp);
    if (auto transcode = transcode_setting(doc, sp)) data["transcode"] = std::move(*transcode);
    return data;
}

// The stored forward list, when it is one in a document that is an object.
const boost::json::array* stored_forwards(const boost::json::value& doc) {
    // The registry always supplies the array; a document without one simply has no forwards.
    const auto* stored = core::at_path(doc, {"forwards"});
    if (!stored || !stored->is_array() || !doc.is_object()) return nullptr;
    return &stored->get_array();
}

boost::json::array stream_forwards(const boost::json::array* stored, const boost::json::value& doc,
                                   std::string_view app, std::string_view stream, const boost::json::storage_ptr& sp) {
    boost::json::array forwards(sp);
    if (stored) {
        auto entries = engine::filter_forward_list(*stored, stream);
        if (!entries.empty())
            forwards.emplace_back(build_engine_forward_group(doc.get_object(), std::move(entries), app));
    }
    return forwards;
}

}  // namespace

boost::json::object publish_settings(const boost::json::value& doc, std::string_view app, std::string_view stream,
                                     boost::json::storage_ptr sp) {
    boost::json::object data = settings_head(doc, app, sp);
    data["forwards"] = stream_forwards(stored_forwards(doc), doc, app, stream, sp);
    return data;
}

PublishReply::PublishReply(const boost::json::value& doc, std::string_view app)
    : doc_(doc), app_(app), head_(R"({"code":200,"data":)") {
    json::compact_to(head_, settings_head(doc, app, {}));
    head_.pop_back();
    head_ += R"(,"forwards":)";
    without_forwards_ = head_ + "[]}}";
    if (const auto* stored = stored_forwards(doc); stored && !stored->empty()) forwards_ = stored;
}

std::string PublishReply::of(std::string_view stream) const {
    // Most applications have no forwards at all: nothing to build.
    if (!forwards_) return without_forwards_;
    core::RequestArena arena;
    const auto forwards = stream_forwards(forwards_, doc_, app_, stream, arena.storage());
    if (forwards.empty()) return without_forwards_;
    std::string body = head_;
    json::compact_to(body, forwards);
    body += "}}";
    return body;
}

}  // namespace zeri::cs::server
