/*
 * Answers the request that adds a source to an application. The body and the source name are
 * judged first, then the application, and only then is the disk touched: the source directory is
 * ensured and an item file holding just `url` is created. The registry change is scheduled last,
 * so a refused or failed creation schedules nothing.
 */
#include "core/json.h"
#include "cs/source/handlers.h"
#include "cs/source/item_store.h"
#include "cs/source/registry.h"
#include "cs/source/registry_list.h"
#include "cs/source/steps.h"
#include "logger/log.h"
#include "util/names.h"

ZLOG_FILE_TARGET()

namespace zeri::cs::source {

net::Task<net::Response> add_source(net::Request& req) {
    auto body = read_body<Source>(req, "source_name");
    if (!body) co_return std::move(body.error());
    // the name becomes a file name: one plain segment or nothing is touched
    if (!util::is_valid_name(body->source_name)) co_return net::reply_message(400, "invalid request!");
    const std::string app = name_param(req, "app_name");
    auto held = check_app_takes_sources(app, kLogTarget,
                                        {.missing_warning_prefix = "prepare to add a new source for an application : ",
                                         .push_refusal = "You can not add stream to this application !"});
    if (!held) co_return std::move(held.error());

    boost::json::object doc;
    doc.emplace("url", body->source_url);
    // dir_path is empty only for an invalid application name, so this dereference relies on the
    // check above having refused one.
    if (auto made = ensure_dir(*dir_path(app, kSource)); !made) {
        ZLOG_ERROR("{}", made.error());
        co_return net::reply_message(500, "add source fail,internal error");
    }

    const auto file = *file_path(app, kSource, body->source_name);
    // create itself detects a taken name, so no separate existence test is needed: of two adds of
    // one name, the second gets the 409.
    if (auto created = create(file, json::pretty(doc)); !created) {
        if (created.error().fault == Fault::Exists) {
            ZLOG_WARN("prepare to add a new source , but it is exist already. {}", file.string());
            co_return net::reply_message(409, "the source is already exist!");
        }
        ZLOG_ERROR("{}", created.error().error);
        co_return net::reply_message(500, "add new source fail,internal error");
    }

    // The lambda owns copies of the strings, because `app` and `body` end with this coroutine.
    schedule(app, [app, name = body->source_name, url = body->source_url] {
        add_source_for_app(app, name, url);
    });
    co_return net::reply_message(200, "add new source success!");
}

}  // namespace zeri::cs::source
