/*
 * Reads and stores the plan directory setting, which clients know as `path` and the document keeps
 * under the top-level key `file_dir`. Reading answers straight from the loaded document. Saving
 * checks the body first and leaves the change itself to the callback given to edit_vlive.
 */
#include "cs/vlive/document.h"
#include "cs/vlive/handlers.h"
#include "logger/log.h"

namespace zeri::cs::vlive {
ZLOG_FILE_TARGET()

net::Task<net::Response> get_setting(net::Request&) {
    auto doc = read_vlive(kLogTarget);
    if (!doc) co_return std::move(doc.error());
    co_return net::reply_data(boost::json::object{{"path", text_value(*doc, "file_dir")}});
}

net::Task<net::Response> save_setting(net::Request& req) {
    auto body = body_json(req);
    if (!body) co_return std::move(body.error());
    if (!*body) co_return net::reply_message(400, "invalid request!");
    // A body that is no object ends in the same refusal as one without `path`.
    const auto* obj = (*body)->if_object();
    const auto* path = obj ? obj->if_contains("path") : nullptr;
    if (!path || !path->is_string()) co_return net::reply_message(400, "the property 'path' is missing");

    static constexpr std::string_view kFailed = "save setting of virtual broadcast plan fail,internal error";
    // The callback holds `path` by reference, and that points into `body`. Both live in the
    // coroutine frame, which the co_await keeps until the edit is finished.
    co_return co_await edit_vlive({kLogTarget, kFailed, "success to save setting of virtual broadcast plan!"},
                                  [&](boost::json::value& doc) -> EditOutcome {
                                      // Only an object has a place for the setting.
                                      auto* top = doc.if_object();
                                      if (!top) return std::unexpected(net::reply_message(500, kFailed));
                                      (*top)["file_dir"] = path->get_string();
                                      return Upkeep();
                                  });
}

}  // namespace zeri::cs::vlive
