// Handlers of the REST server's broadcast routes: plans, the setting and channels, all relayed
// to the configuration server, which owns conf/vlive.json.
#pragma once
#include "net/http.h"

namespace zeri::rs::vlive {

// Plans.
net::Task<net::Response> add_vplan(net::Request& req);
net::Task<net::Response> edit_plan(net::Request& req);
net::Task<net::Response> delete_plan(net::Request& req);
net::Task<net::Response> get_plan_list(net::Request& req);

// The broadcast setting.
net::Task<net::Response> get_setting(net::Request& req);
net::Task<net::Response> save_setting(net::Request& req);

// Channels.
net::Task<net::Response> add_channel(net::Request& req);
net::Task<net::Response> edit_channel(net::Request& req);
net::Task<net::Response> delete_channel(net::Request& req);
net::Task<net::Response> get_channel_list(net::Request& req);
net::Task<net::Response> start_channel(net::Request& req);
net::Task<net::Response> stop_channel(net::Request& req);

}  // namespace zeri::rs::vlive
