#include "cs/source/handlers.h"
#include "cs/source/item_store.h"
#include "cs/source/registry.h"
#include "cs/source/registry_list.h"
#include "logger/log.h"

ZLOG_TARGET("zeri::cs::source::delete")

namespace zeri::cs::source {

net::Task<net::Response> delete_source(net::Request& req) {
    const std::string app = item_store::name_param(req, "app_name");
    const std::string name = item_store::name_param(req, "source_name");
    auto held = item_store::hold_app(app, kLogTarget,
                                     {.warning_prefix = "prepare to delete a source of an application : ",
                                      .reply = "the app is not exist!"});
    if (!held) co_return std::move(held.error());

    const auto file = item_store::file_path(app, item_store::kSource, name);
    auto removed = file ? item_store::remove(*file) : item_store::not_found();
    if (!removed && removed.error().fault == item_store::Fault::NotFound) {
        ZLOG_WARN("prepare to delete a source of an application : {} , but it isn't exist at all!",
                  item_store::path_text(app, item_store::kSource, name));
        co_return net::reply_message(404, "the source is not exist");
    }
    if (!removed) {
        ZLOG_ERROR("{}", removed.error().error);
        co_return net::reply_message(500, "delete source fail,internal error");
    }

    registry_list::schedule(app, [app, name] { registry::remove_source_for_app(app, name); });
    co_return net::reply_message(200, "delete source success!");
}

}  // namespace zeri::cs::source
