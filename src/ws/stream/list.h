// The console's stream list: an application's sources joined with its running streams, narrowed
// by state, sorted and paged.
#pragma once
#include <boost/json.hpp>
#include <string>
#include <string_view>

#include "net/http.h"

namespace zeri::ws::stream {

// True for the source types whose streams are pushed to the engine (sort keys, `remote_ip`).
bool is_push_type(std::string_view upper_type);
// `stream_name` moved to `source_name`, which takes its place, on rows where it is a text.
void change_stream_name_to_source_name(boost::json::array& rows);
// Each source row marked "NOTSTART", then given the columns of the first stream of its name.
void update_state(boost::json::array& sources, const boost::json::array& streams);
// The sort of the query's words for a source type (upper-case words); unknown or not allowed: none.
void sort_stream(boost::json::array& rows, std::string_view sort_by, bool ascending, std::string_view upper_type);

net::Task<net::Response> get_stream_list(net::Request& req);
// The same against another REST root, for tests.

}  // namespace zeri::ws::stream
