/*
 * Scans an application's forward files and collects those that convert to engine entries; an
 * unknown application gives an empty list.
 */
#include "cs/forward/feed.h"

#include "cs/app/common.h"
#include "cs/source/item_store.h"
#include "engine/forward_entry.h"

namespace zeri::cs::forward {


std::vector<boost::json::object> get_forward_entries(std::string_view app_name) {
    std::vector<boost::json::object> out;
    if (!cs::app::app_exists(app_name)) return out;
    for (auto& item : source::scan(app_name, source::kForward)) {
        auto* d = item.doc.if_object();
        // The conversion edits the document in place, so it must run before the move.
        if (d && engine::to_feed_entry(*d, item.name)) out.push_back(std::move(*d));
    }
    return out;
}

}  // namespace zeri::cs::forward
