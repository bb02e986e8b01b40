/*
 * Answers the request that deletes a source. It takes the application's lock through hold_app,
 * removes the item file, and schedules the registry removal only once the file is gone. The lock
 * in `held` lasts until the coroutine ends, so the removal and the schedule call happen under it.
 */
#include "cs/source/handlers.h"
#include "cs/source/item_store.h"
#include "cs/source/registry.h"
#include "cs/source/registry_list.h"
#include "logger/log.h"

ZLOG_FILE_TARGET()

namespace zeri::cs::source {

net::Task<net::Response> delete_source(net::Request& req) {
    const std::string app = name_param(req, "app_name");
    const std::string name = name_param(req, "source_name");
    auto held = hold_app(app, kLogTarget,
                                     {.warning_prefix = "prepare to delete a source of an application : ",
                                      .reply = "the app is not exist!"});
    if (!held) co_return std::move(held.error());

    const auto file = file_path(app, kSource, name);
    // A name that file_path rejects becomes the same NotFound failure as an absent file, so both
    // end in the 404 below.
    auto removed = file ? remove_item(*file) : not_found();
    if (!removed && removed.error().fault == Fault::NotFound) {
        ZLOG_WARN("prepare to delete a source of an application : {} , but it isn't exist at all!",
                  path_text(app, kSource, name));
        co_return net::reply_message(404, "the source is not exist");
    }
    if (!removed) {
        ZLOG_ERROR("{}", removed.error().error);
        co_return net::reply_message(500, "delete source fail,internal error");
    }

    schedule(app, [app, name] { remove_source_for_app(app, name); });
    co_return net::reply_message(200, "delete source success!");
}

}  // namespace zeri::cs::source
