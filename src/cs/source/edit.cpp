/*
 * Answers the request that changes a source's URL. The body is checked before the application is
 * looked at, then update rewrites the item file with only `url` changed. The document that was
 * written, not the request body, goes on to the registry, so both hold the same members.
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

net::Task<net::Response> edit_source(net::Request& req) {
    auto text = net::text_body(req);
    if (!text) co_return std::move(text.error());
    auto body = json::parse(*text);
    if (!body) co_return net::reply_message(400, "the request body is invalid!");
    // An absent value and an empty text get different replies, so the two tests must stay separate
    // and in this order.
    const auto url = zeri::core::text_at(*body, {"source_url"});
    if (!url) co_return net::reply_message(400, "the property source_url is missing");
    if (url->empty()) co_return net::reply_message(400, "the property source_url is invalid");

    const std::string app = name_param(req, "app_name");
    const std::string name = name_param(req, "source_name");
    auto held = check_app_takes_sources(app, kLogTarget,
                                        {.missing_warning_prefix = "prepare to edit a new source for an application : ",
                                         .push_refusal = "You can not edit stream to this application !"});
    if (!held) co_return std::move(held.error());

    // update calls this with the content it has just read and before it returns, so capturing
    // `url` by reference holds. Stored {"url":"a","x":1} with source_url "b" becomes
    // {"url":"b","x":1}; a document without `url` gains it as the last member.
    const auto set_url = [&](boost::json::value doc) -> std::expected<boost::json::value, std::string> {
        auto* obj = doc.if_object();
        if (!obj) return std::unexpected("the source document is not an object");
        (*obj)["url"] = *url;  // in its place; every other member stays
        return doc;
    };
    const auto file = file_path(app, kSource, name);
    auto written = file ? update(*file, set_url) : not_found();
    if (!written && written.error().fault == Fault::NotFound) {
        ZLOG_WARN("prepare to edit a source, but it isn't exist. {}", path_text(app, kSource, name));
        co_return net::reply_message(404, "the source isn't exist!");
    }
    if (!written) co_return source_file_failure(written.error(), kLogTarget, "eidt source info fail,internal error");

    // as_object() cannot throw here: set_url returns only objects, and a stored array or text was
    // already reported as a failure.
    schedule(app, [app, name, doc = std::move(written->as_object())] {
        update_source_entry(app, name, doc);
    });
    co_return net::reply_message(200, "edit source info success!");
}

}  // namespace zeri::cs::source
