// The console's channel list: one device's channels, each marked with the state of its stream
// (named device id "_" channel id) in one application, narrowed, sorted and paged.
#pragma once
#include <boost/json.hpp>
#include <string>
#include <string_view>

#include "net/http.h"

namespace zeri::ws::channel {

// `update_time` of every row turned into its time text in place.
void change_timestamp(boost::json::array& rows);
// Each row marked "NOTSTART", then given the columns of the first stream named device_id "_" its id.
void update_state(std::string_view device_id, boost::json::array& rows, const boost::json::array& streams);
// The sort of the query's words (upper-case): "STATE" or "CHANNEL_ID".
void sort_channel(boost::json::array& rows, std::string_view sort_by, bool ascending);

net::Task<net::Response> get_channel_list(net::Request& req);

}  // namespace zeri::ws::channel
