/*
 * Edits one named element of a list inside an application's registry entry. `put` and `remove` do
 * their work in the callback given to APP_CONF_LIST's `edit`: `list_of` finds the array,
 * `find_named` the position, and the change is made through those. Neither of them queues itself,
 * so a caller that needs the order kept wraps the call in an op for `schedule`.
 */
#include "cs/source/registry_list.h"

#include "common/app_conf.h"
#include "common/registry.h"
#include <boost/asio/io_context.hpp>

#include "core/runtime.h"

namespace zeri::cs::source {

namespace {

boost::json::array* list_of(boost::json::object& entry, std::string_view list_key) {
    auto it = entry.find(list_key);
    return it == entry.end() ? nullptr : it->value().if_array();
}

}  // namespace

std::optional<std::size_t> find_named(const boost::json::array& list, std::string_view name_key, std::string_view name) {
    // Skipped elements still count in the index: in [7, {"n": "a"}] the search for "a" under "n"
    // gives 1.
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto* obj = list[i].if_object();
        if (!obj) continue;
        auto it = obj->find(name_key);
        if (it != obj->end() && it->value().is_string() && it->value().get_string() == name) return i;
    }
    return std::nullopt;
}

void put(std::string_view app, std::string_view list_key, std::string_view name_key, std::string_view name,
         boost::json::object doc, WhenMissing missing) {
    common::APP_CONF_LIST().edit(std::string(app), [&](boost::json::object& entry) {
        auto* list = list_of(entry, list_key);
        if (!list) return;
        // The test is on the optional, not on the number, so a match at index 0 counts as found.
        if (auto at = find_named(*list, name_key, name)) (*list)[*at] = std::move(doc);
        else if (missing == WhenMissing::Append) list->emplace_back(std::move(doc));
    });
}

void remove(std::string_view app, std::string_view list_key, std::string_view name_key, std::string_view name) {
    common::APP_CONF_LIST().edit(std::string(app), [&](boost::json::object& entry) {
        auto* list = list_of(entry, list_key);
        if (!list) return;
        if (auto at = find_named(*list, name_key, name)) list->erase(list->begin() + static_cast<std::ptrdiff_t>(*at));
    });
}

// One queue per application for every registry edit, so these and the reloads keep their order.
void schedule(const boost::asio::any_io_executor& ex, std::string app, std::function<void()> op) {
    common::schedule_registry_task(ex, std::move(app), std::move(op));
}

void schedule(std::string app, std::function<void()> op) { common::schedule_registry_task(std::move(app), std::move(op)); }

}  // namespace zeri::cs::source
