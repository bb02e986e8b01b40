// How the engine callbacks see an application's sources.
#pragma once
#include <boost/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

namespace zeri::cs::source {

// Every source file of the application as its document with `stream` set to the source name
// (in its place, or last), sorted stably by `stream`, byte by byte. Read from the files, never
// the registry; problems leave a file out, a missing application gives the empty list.
std::vector<boost::json::value> get_source_list(std::string_view app_name);

// A copy of the first entry whose `source_name` is the text `source_name`, exactly.
std::optional<boost::json::object> get_source_info(const boost::json::array& sources, std::string_view source_name);

}  // namespace zeri::cs::source
