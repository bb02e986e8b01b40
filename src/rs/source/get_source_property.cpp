/*
 * Answers a request for a source's properties with the document stored on the configuration
 * server, with the source's name added. The path names give the URL, the answer is unwrapped to
 * its data object, and each failure on the way becomes the reply.
 */
#include <boost/json.hpp>

#include "logger/log.h"
#include "rs/source/common.h"
#include "rs/source/handlers.h"
#include "rs/relay.h"
#include "util/printable.h"

ZLOG_FILE_TARGET()

namespace zeri::rs::source {


net::Task<net::Response> get(net::Request& req) {
    constexpr relay::Texts kTexts{.not_json = "get source properties failed",
                                  .failed = "get source properties failed,internal error",
                                  .not_found = "the source referred is not exist"};
    auto names = path_names(req, "source_name");
    if (!names) co_return net::reply_message(404, kTexts.not_found);

    // No "/properties" tail here, unlike the handler that sets them: the properties read are the
    // source document itself.
    Call request{
        .method = net::GET, .url = config_source_url(*req.context, names->app, names->item), .log_target = kLogTarget};
    auto answer = co_await relay::send(relay::kConfigServer, *req.context, std::move(request));
    auto body = read_answer(answer, kTexts);
    if (!body) co_return std::move(body.error());

    // An answer without data is no error: the client then gets an object holding only source_name.
    // A stored source_name is replaced by the one from the path.
    auto record = source_document(std::move(*body));
    if (!record) {
        // a source document is always an object; anything else is a broken answer
        ZLOG_ERROR("the source {} of application {} came back as no JSON object", util::printable(names->item),
                   util::printable(names->app));
        co_return net::reply_message(500, kTexts.not_json);
    }
    (*record)["source_name"] = names->item;
    co_return net::reply_data(*record);
}

}  // namespace zeri::rs::source
