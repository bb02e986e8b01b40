// The registry side of source changes: the `sources` list of the application's APP_CONF_LIST
// entry (only pulled applications have one; for the others nothing changes).
#pragma once
#include <boost/json.hpp>
#include <string_view>

namespace zeri::cs::source {

// Lists {url, source_name}; an element of that name is replaced in its place, so a source is
// never listed twice.
void add_source_for_app(std::string_view app_name, std::string_view source_name, std::string_view source_url);
// Removes the first element of that name.
void remove_source_for_app(std::string_view app_name, std::string_view source_name);
// The document as written, with `source_name` set, replaces the element of that name.
void update_source_entry(std::string_view app_name, std::string_view source_name, boost::json::object doc);

}  // namespace zeri::cs::source
