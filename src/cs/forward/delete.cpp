/*
 * Deletes a forward's file while the application is held, then schedules the removal of its
 * registry element. The file goes first: when it cannot be removed, the request ends with an error
 * and the registry keeps its entry.
 */
#include "cs/forward/handlers.h"
#include "cs/forward/registry.h"
#include "cs/source/item_store.h"
#include "cs/source/registry_list.h"
#include "logger/log.h"

ZLOG_FILE_TARGET()

namespace zeri::cs::forward {


net::Task<net::Response> delete_forward(net::Request& req) {
    const std::string app = source::name_param(req, "app_name");
    const std::string name = source::name_param(req, "forward_name");
    auto held = source::hold_app(app, kLogTarget,
                                {.warning_prefix = "prepare to delete a forward for an application : ",
                                 .warning_suffix = " , but the app isn't exist at all!",
                                 .reply = "the app is not exist!"});
    if (!held) co_return std::move(held.error());

    const auto file = source::file_path(app, source::kForward, name);
    // A name that yields no path is turned into the same NotFound fault as an absent file, so both
    // end in the 404 below. What is left after that test is a real removal failure, logged and
    // answered with 500.
    auto removed = file ? source::remove_item(*file) : source::not_found();
    if (!removed && removed.error().fault == source::Fault::NotFound) {
        ZLOG_WARN("prepare to delete a forward : {} , but it isn't exist at all!", name);
        co_return net::reply_message(404, "the forward is not exist");
    }
    if (!removed) {
        ZLOG_ERROR("{}", removed.error().error);
        co_return net::reply_message(500, "delete forward fail,internal error");
    }

    // The lambda owns copies of both strings, so it does not depend on this coroutine's frame.
    source::schedule(app, [app, name] { remove_forward_for_app(app, name); });
    co_return net::reply_message(200, "delete forward success!");
}

}  // namespace zeri::cs::forward
