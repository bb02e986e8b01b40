/*
 * Handles the creation of a forward: the body is read and its name checked, the application is
 * held, and the document is built and written as a new file. Only after the file exists is the
 * registry change scheduled, so a refused or failed request leaves the registry alone.
 */
#include "core/json.h"
#include "cs/forward/handlers.h"
#include "cs/forward/record.h"
#include "cs/forward/registry.h"
#include "cs/source/item_store.h"
#include "cs/source/registry_list.h"
#include "logger/log.h"
#include "util/names.h"

ZLOG_FILE_TARGET()

namespace zeri::cs::forward {


net::Task<net::Response> add_forward(net::Request& req) {
    auto body = source::read_body<AddForward>(req, "forward_name");
    if (!body) co_return std::move(body.error());
    // the name becomes a file name: one plain segment or nothing is touched
    if (!util::is_valid_name(body->forward_name)) co_return net::reply_message(400, "invalid request!");
    const std::string app = source::name_param(req, "app_name");
    // `held` stays in scope until the coroutine ends, so it spans both the file creation and the
    // scheduling.
    auto held = source::hold_app(app, kLogTarget,
                                {.warning_prefix = "prepare to add forward for an application : ",
                                 .warning_suffix = " , but it isn't exist at all!"});
    if (!held) co_return std::move(held.error());

    const auto dir = *source::dir_path(app, source::kForward);
    if (!source::ensure_dir(dir)) {
        ZLOG_WARN("failed to create dir  {}", dir.string());
        co_return net::reply_message(500, "add forward fail,internal error");
    }

    auto doc = build_forward_document(app, *body);
    if (!doc) co_return net::reply_message(400, doc.error());

    // The optional is dereferenced without a test, unlike in edit and delete, so the name check
    // above has to come first.
    const auto file = *source::file_path(app, source::kForward, body->forward_name);
    // A duplicate is detected by the creation itself, not by an earlier look-up.
    if (auto created = source::create(file, json::pretty(*doc)); !created) {
        if (created.error().fault == source::Fault::Exists) {
            ZLOG_WARN("prepare to add a new forward , but it is exist already. {}", file.string());
            co_return net::reply_message(409, "duplicated forward name!");
        }
        ZLOG_ERROR("{}", created.error().error);
        co_return net::reply_message(500, "add new forward fail,internal error");
    }

    // Added after the write, so the stored file lacks this key and the file name alone carries it.
    // The registry needs it: add_forward_for_app returns without a change when it is missing.
    doc->emplace("forward_name", body->forward_name);
    source::schedule(app, [app, d = std::move(*doc)] {
        add_forward_for_app(app, d);
    });
    co_return net::reply_message(200, "add new forward success!");
}

}  // namespace zeri::cs::forward
