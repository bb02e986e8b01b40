// The registry side of forward changes: the `forwards` list of the application's APP_CONF_LIST
// entry. Each runs under the registry's write lock for one look-up and change.
#pragma once
#include <boost/json.hpp>
#include <string_view>

namespace zeri::cs::forward {

// `doc` carries `forward_name`. An element of that name is replaced in its place (a forward is
// never listed twice), otherwise the document is appended.
void add_forward_for_app(std::string_view app_name, boost::json::object doc);
// Sets `forward_name` last in `doc` and replaces the element of that name, appending it when the
// registry has lost it.
void update_forward_for_app(std::string_view app_name, std::string_view forward_name, boost::json::object doc);
// Removes the first element of that name.
void remove_forward_for_app(std::string_view app_name, std::string_view forward_name);

}  // namespace zeri::cs::forward
