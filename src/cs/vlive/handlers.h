// Handlers of the configuration server's virtual live routes over conf/vlive.json.
#pragma once
#include "net/http.h"

namespace zeri::cs::vlive {

// Channels.
net::Task<net::Response> add_channel(net::Request& req);
net::Task<net::Response> edit_channel(net::Request& req);
net::Task<net::Response> delete_channel(net::Request& req);
net::Task<net::Response> get_channel_list(net::Request& req);
net::Task<net::Response> start_channel(net::Request& req);
net::Task<net::Response> stop_channel(net::Request& req);

// Broadcast plans.
net::Task<net::Response> add_vplan(net::Request& req);
net::Task<net::Response> edit_plan(net::Request& req);
net::Task<net::Response> delete_plan(net::Request& req);
net::Task<net::Response> get_plan_list(net::Request& req);

// The default directory for broadcast files.
net::Task<net::Response> get_setting(net::Request& req);
net::Task<net::Response> save_setting(net::Request& req);

}  // namespace zeri::cs::vlive
