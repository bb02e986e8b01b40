/*
 * Turns a change to one source into an edit of the application's `sources` list, with
 * `source_name` as the key. Adding and removing use the list edits `put` and `remove`; an update
 * goes through the helper in common. Nothing here calls `schedule`.
 */
#include "cs/source/registry.h"

#include "common/app_conf.h"
#include "cs/source/registry_list.h"

namespace zeri::cs::source {

namespace {
constexpr std::string_view kList = "sources";
constexpr std::string_view kName = "source_name";
}  // namespace

void add_source_for_app(std::string_view app_name, std::string_view source_name, std::string_view source_url) {
    boost::json::object entry;
    entry.emplace("url", source_url);
    entry.emplace(kName, source_name);
    put(app_name, kList, kName, source_name, std::move(entry), WhenMissing::Append);
}

void remove_source_for_app(std::string_view app_name, std::string_view source_name) {
    remove(app_name, kList, kName, source_name);
}

void update_source_entry(std::string_view app_name, std::string_view source_name, boost::json::object doc) {
    // Overrides a `source_name` the document may carry, so the stored element stays findable under
    // this name.
    doc[kName] = source_name;
    zeri::common::update_source_for_app(app_name, source_name, std::move(doc));
}

}  // namespace zeri::cs::source
