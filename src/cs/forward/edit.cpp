/*
 * Replaces the stored document of an existing forward and then schedules the same change for the
 * registry. The forward's name comes from the path and cannot be changed by the body.
 */
#include "core/json.h"
#include "cs/forward/handlers.h"
#include "cs/forward/record.h"
#include "cs/forward/registry.h"
#include "cs/source/item_store.h"
#include "cs/source/registry_list.h"
#include "logger/log.h"

ZLOG_FILE_TARGET()

namespace zeri::cs::forward {


net::Task<net::Response> edit_forward(net::Request& req) {
    auto body = source::read_body<EditForward>(req);
    if (!body) co_return std::move(body.error());
    const std::string app = source::name_param(req, "app_name");
    const std::string name = source::name_param(req, "forward_name");
    auto held = source::hold_app(app, kLogTarget, {.warning_prefix = "prepare to save forward info for an application : "});
    if (!held) co_return std::move(held.error());

    // Shared by the early existence test and the failed replace, so both give the same warning and
    // 404.
    const auto not_found = [&] {
        ZLOG_WARN("prepare to save forward info : {} , but it isn't exist at all!", name);
        return net::reply_message(404, "the forward is not exist");
    };
    const auto file = source::file_path(app, source::kForward, name);
    // Tested before the document is built, so an unknown forward gets 404 even when its fields
    // would earn a 400.
    if (!file || !source::item_exists(*file)) co_return not_found();

    // Built from the request alone, with nothing merged from the old file: an SRT edit that omits
    // `latency` drops the stored value.
    auto doc = build_forward_document(app, *body);
    if (!doc) co_return net::reply_message(400, doc.error());

    // replaced only while it still exists, so an edit racing a delete never brings it back
    if (auto written = source::replace(*file, json::pretty(*doc)); !written) {
        if (written.error().fault == source::Fault::NotFound) co_return not_found();
        ZLOG_ERROR("{}", written.error().error);
        co_return net::reply_message(500, "edit forward fail,internal error");
    }

    // The document has no `forward_name` here; update_forward_for_app sets it from `name`.
    source::schedule(app, [app, name, d = std::move(*doc)] {
        update_forward_for_app(app, name, d);
    });
    co_return net::reply_message(200, "edit forward success!");
}

}  // namespace zeri::cs::forward
