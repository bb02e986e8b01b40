// The forwards of an application as the engine is told about them at start-up.
#pragma once
#include <boost/json.hpp>
#include <string_view>
#include <vector>

namespace zeri::cs::forward {

// Every forward file of the application, in directory order, each document turned into its
// engine entry in place: the keys it does not consume stay where they are. Documents that cannot
// be turned into an entry are left out.
std::vector<boost::json::object> get_forward_entries(std::string_view app_name);

}  // namespace zeri::cs::forward
