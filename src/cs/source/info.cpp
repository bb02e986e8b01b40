/*
 * Answers the request for one source by reading its item file and returning the parsed document as
 * data. It takes neither the application's lock nor the file's mutex, because writers replace
 * contents atomically.
 */
#include "cs/source/handlers.h"
#include "cs/source/item_store.h"
#include "cs/source/steps.h"
#include "logger/log.h"

ZLOG_FILE_TARGET()

namespace zeri::cs::source {

net::Task<net::Response> get_source_info(net::Request& req) {
    const std::string app = name_param(req, "app_name");
    const std::string name = name_param(req, "source_name");
    if (auto missing = require_app(app, kLogTarget,
                                               {.warning_prefix = "prepare to get source info of an application : "}))
        co_return std::move(*missing);

    const auto file = file_path(app, kSource, name);
    // Existence is tested before reading so that an absent source or an unusable name gives the
    // 404, while a present file that cannot be read or parsed goes to source_file_failure.
    if (!file || !item_exists(*file)) {
        ZLOG_WARN("prepare to get a source info of an application : {} , but it isn't exist at all!",
                  path_text(app, kSource, name));
        co_return net::reply_message(404, "the source is not exist");
    }
    auto doc = read(*file);
    if (!doc) co_return source_file_failure(doc.error(), kLogTarget);
    co_return net::reply_data(*doc);
}

}  // namespace zeri::cs::source
