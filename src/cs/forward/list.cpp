#include "cs/forward/handlers.h"
#include "cs/source/item_store.h"
#include "logger/log.h"
#include "net/extract.h"

ZLOG_FILE_TARGET()

namespace zeri::cs::forward {


net::Task<net::Response> get_forward_list(net::Request& req) {
    auto query = net::query_record<StreamQuery>(req);
    if (!query) co_return std::move(query.error());
    const std::string app = source::name_param(req, "app_name");
    if (auto missing = source::require_app(app, kLogTarget,
                                          {.warning_prefix = "prepare to get the forward list of an application : "}))
        co_return std::move(*missing);

    const std::string_view wanted = query->stream_name ? std::string_view(*query->stream_name) : std::string_view();
    boost::json::array out;
    for (auto& item : source::scan(app, source::kForward)) {
        // a null document is an empty one and carries the name alone; any other kind cannot carry
        // it and is treated like a file that does not parse
        if (item.doc.is_null()) item.doc = boost::json::object();
        auto* doc = item.doc.if_object();
        if (!doc) continue;
        (*doc)["forward_name"] = item.name;
        if (!wanted.empty()) {
            auto s = doc->find("stream_name");
            if (s == doc->end() || !s->value().is_string() || s->value().get_string() != wanted) continue;
        }
        out.emplace_back(std::move(*doc));
    }
    co_return net::reply_list(out);
}

}  // namespace zeri::cs::forward
