#include "cs/source/handlers.h"
#include "cs/source/item_store.h"
#include "logger/log.h"

ZLOG_FILE_TARGET()

namespace zeri::cs::source {

net::Task<net::Response> get_source_list(net::Request& req) {
    const std::string app = name_param(req, "app_name");
    if (auto missing = require_app(app, kLogTarget,
                                               {.warning_prefix = "prepare to get source list of an application : "}))
        co_return std::move(*missing);

    boost::json::array out;
    for (auto& item : scan(app, kSource)) {
        // only objects can carry the name; anything else is treated like a file that does not parse
        auto* doc = item.doc.if_object();
        if (!doc) continue;
        (*doc)["source_name"] = item.name;
        out.emplace_back(std::move(*doc));
    }
    co_return net::reply_list(out);
}

}  // namespace zeri::cs::source
