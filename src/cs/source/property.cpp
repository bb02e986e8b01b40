/*
 * Answers the request that sets a source's properties, where the body replaces the whole stored
 * document except its `url`. The application is locked and the source found before the body is
 * parsed, so a missing source gives 404 even when the body is bad. The document that update wrote
 * is then passed to the registry through schedule.
 */
#include "core/json.h"
#include "core/values.h"
#include "cs/source/handlers.h"
#include "cs/source/item_store.h"
#include "cs/source/registry.h"
#include "cs/source/registry_list.h"
#include "cs/source/steps.h"
#include "logger/log.h"
#include "net/extract.h"

ZLOG_FILE_TARGET()

namespace zeri::cs::source {

net::Task<net::Response> set_source_property(net::Request& req) {
    auto text = net::text_body(req);
    if (!text) co_return std::move(text.error());
    const std::string app = name_param(req, "app_name");
    const std::string name = name_param(req, "source_name");
    auto held = hold_app(app, kLogTarget,
                                     {.warning_prefix = "prepare to set source property for an application : "});
    if (!held) co_return std::move(held.error());

    // This local lambda hides the namespace's not_found and serves both the early test and a
    // NotFound from update, so the two give the same warning and reply.
    const auto not_found = [&] {
        ZLOG_WARN("prepare to set a source property for an application : {} , but it isn't exist at all!",
                  path_text(app, kSource, name));
        return net::reply_message(404, "the source is not exist");
    };
    const auto file = file_path(app, kSource, name);
    if (!file || !item_exists(*file)) co_return not_found();

    // the properties are the whole new document; only an object (or null, no properties) can be one
    auto body = json::parse(*text);
    // A null body is accepted and clears the properties, leaving a document with only `url`.
    if (!body || !(body->is_object() || body->is_null())) co_return net::reply_message(500, "invalid parameters");
    boost::json::object props = body->is_object() ? std::move(body->get_object()) : boost::json::object();

    // the URL is never a property: the stored one comes back, in the body's place for it
    const auto keep_url = [&](boost::json::value current) -> std::expected<boost::json::value, std::string> {
        // Stored {"url":"u","a":1} with body {"b":2,"url":"x"} is written as {"b":2,"url":"u"}:
        // `a` is dropped and the body's URL is ignored. When no text is found under the stored
        // `url`, null is written.
        auto url = zeri::core::text_at(current, {"url"});
        props["url"] = url ? boost::json::value(*url) : boost::json::value();
        // `props` is moved out, so keep_url works for one call only, which is all update makes.
        return boost::json::value(std::move(props));
    };
    auto written = update(*file, keep_url);
    if (!written && written.error().fault == Fault::NotFound) co_return not_found();
    if (!written) co_return source_file_failure(written.error(), kLogTarget, "set property for source fail,internal error");

    // as_object() holds because keep_url always returns an object, whatever the stored document
    // was.
    schedule(app, [app, name, doc = std::move(written->as_object())] {
        update_source_entry(app, name, doc);
    });
    co_return net::reply_message(200, "set property for source success!");
}

}  // namespace zeri::cs::source
