// The console's forward list: an application's forwards of one protocol, each with the state of
// its running instance, sorted and paged.
#pragma once
#include <boost/json.hpp>
#include <string>
#include <string_view>

#include "net/http.h"

namespace zeri::ws::forward {

// Each forward row marked "NOTSTART", then given `state` and `instances` of the last instance of
// the same forward and stream names.
void update_state(boost::json::array& forwards, const boost::json::array& instances);
// The sort of the query's words (upper-case); "URL" only for RTMP forwards.
void sort_forward(boost::json::array& rows, std::string_view sort_by, bool ascending, std::string_view upper_protocol);

net::Task<net::Response> get_forward_list(net::Request& req);

}  // namespace zeri::ws::forward
