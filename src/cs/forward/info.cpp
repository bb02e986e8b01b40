/*
 * Answers with one forward's document as read from its file, without consulting the registry. An
 * unknown application is answered first, then an unknown forward with 404, then an unreadable file
 * with 500.
 */
#include "cs/forward/handlers.h"
#include "cs/source/item_store.h"
#include "logger/log.h"

ZLOG_FILE_TARGET()

namespace zeri::cs::forward {


net::Task<net::Response> get_forward_info(net::Request& req) {
    const std::string app = source::name_param(req, "app_name");
    const std::string name = source::name_param(req, "forward_name");
    if (auto missing = source::require_app(app, kLogTarget,
                                          {.warning_prefix = "prepare to get forward info of an application : "}))
        co_return std::move(*missing);

    const auto file = source::file_path(app, source::kForward, name);
    if (!file || !source::item_exists(*file)) {
        ZLOG_WARN("prepare to get forward info : {} , but it isn't exist at all!", name);
        co_return net::reply_message(404, "the forward is not exist");
    }
    auto doc = source::read(*file);
    if (!doc) {
        // Only a parse failure is logged here; other read faults get the same 500 without a log
        // line from this handler.
        if (doc.error().fault == source::Fault::NotJson)
            ZLOG_ERROR("meet error when parse forward config file : {}", doc.error().error);
        co_return net::reply_message(500, "internal error");
    }
    co_return net::reply_data(*doc);
}

}  // namespace zeri::cs::forward
