/*
 * Applies forward changes to the application's in-memory list by handing list key, name key and
 * name to the shared source functions. Adding and updating use the same put call and differ in
 * where the name comes from.
 */
#include "cs/forward/registry.h"

#include <string>

#include "cs/source/registry_list.h"

namespace zeri::cs::forward {

namespace {
constexpr std::string_view kList = "forwards";
constexpr std::string_view kName = "forward_name";
}  // namespace

void add_forward_for_app(std::string_view app_name, boost::json::object doc) {
    auto it = doc.find(kName);
    if (it == doc.end() || !it->value().is_string()) return;
    // Copied out because `doc` is moved in the call below.
    const std::string name(it->value().get_string());
    source::put(app_name, kList, kName, name, std::move(doc), source::WhenMissing::Append);
}

void update_forward_for_app(std::string_view app_name, std::string_view forward_name, boost::json::object doc) {
    doc[kName] = forward_name;
    source::put(app_name, kList, kName, forward_name, std::move(doc), source::WhenMissing::Append);
}

void remove_forward_for_app(std::string_view app_name, std::string_view forward_name) {
    source::remove(app_name, kList, kName, forward_name);
}

}  // namespace zeri::cs::forward
