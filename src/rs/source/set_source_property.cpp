/*
 * Replaces the properties of a stored source by passing the client's JSON object to the
 * configuration server. It spawns no engine task, unlike an edit, so a stream that is already
 * running is not told of the change.
 */
#include <boost/json.hpp>

#include "core/json.h"
#include "logger/log.h"
#include "net/extract.h"
#include "rs/relay.h"
#include "rs/source/common.h"
#include "rs/source/handlers.h"

ZLOG_FILE_TARGET()

namespace zeri::rs::source {


net::Task<net::Response> set(net::Request& req) {
    constexpr relay::Texts kTexts{.ok = "set properties success",
                                  .failed = "set properties failed,internal error",
                                  .not_found = "the source referred is not exist"};
    auto names = path_names(req, "source_name");
    if (!names) co_return net::reply_message(404, kTexts.not_found);
    auto text = net::text_body(req);
    if (!text) co_return std::move(text.error());
    // the properties replace the stored document, so only an object can be one
    auto body = json::parse(*text);
    // Text that is no JSON and JSON that is no object get the same 400: "[1]" and "null" are
    // refused, while "{}" passes and is sent on.
    if (!body || !body->is_object()) co_return net::reply_message(400, "invalid request!");

    // The tail makes the URL end in "sources/<source>/properties", apart from the plain source URL
    // that edit and delete use.
    Call request{.method = net::POST,
                 .url = config_source_url(*req.context, names->app, names->item, "/properties"),
                 .body = json::compact(*body),
                 .log_target = kLogTarget};
    auto answer = co_await relay::send(relay::kConfigServer, *req.context, std::move(request));
    co_return reply_action(answer, kTexts);
}

}  // namespace zeri::rs::source
