/*
 * Gives the engine callbacks their view of sources. One function rebuilds the list from the item
 * files and labels each document with its name, the other looks up an entry in an array the caller
 * already has.
 */
#include "cs/source/common.h"

#include <algorithm>

#include "cs/app/common.h"
#include "cs/source/item_store.h"
#include "cs/source/registry_list.h"
#include "logger/log.h"

ZLOG_FILE_TARGET()

namespace zeri::cs::source {

std::vector<boost::json::value> get_source_list(std::string_view app_name) {
    std::vector<boost::json::value> out;
    if (auto missing = require_app(app_name, kLogTarget,
                                               {.warning_prefix = "prepare to get source list of an application : "}))
        return out;
    for (auto& item : scan(app_name, kSource)) {
        auto* doc = item.doc.if_object();
        if (!doc) continue;  // cannot carry the name
        (*doc)["stream"] = item.name;
        out.push_back(std::move(item.doc));
    }
    // at() and get_string() cannot throw here, since each kept document had `stream` set to a
    // string in the loop above. Byte order puts "B" (0x42) before "a" (0x61).
    std::stable_sort(out.begin(), out.end(), [](const boost::json::value& a, const boost::json::value& b) {
        // byte order: std::string_view compares as unsigned char
        return std::string_view(a.at("stream").get_string()) < std::string_view(b.at("stream").get_string());
    });
    return out;
}

std::optional<boost::json::object> get_source_info(const boost::json::array& sources, std::string_view source_name) {
    auto at = find_named(sources, "source_name", source_name);
    if (!at) return std::nullopt;
    // The entry is copied, so the result stays valid after `sources` is gone.
    return sources[*at].get_object();
}

}  // namespace zeri::cs::source
