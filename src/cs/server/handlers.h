// Handlers of the configuration server's server-wide setting routes.
#pragma once
#include "net/http.h"

namespace zeri::cs::server {

// Each handler takes its request by reference and returns a task, so the caller must keep the
// request alive until that task has finished.
net::Task<net::Response> get_gb28181(net::Request& req);
net::Task<net::Response> save_gb28181(net::Request& req);
net::Task<net::Response> get_gb28181_super(net::Request& req);
net::Task<net::Response> save_gb28181_super(net::Request& req);
// Its definition leaves the request unnamed, so nothing in the query or body can change the
// answer; `get_rtc`, `get_tv_wall` and `get_log_info` do the same.
net::Task<net::Response> get_tcp_port(net::Request& req);
net::Task<net::Response> save_tcp_port(net::Request& req);
net::Task<net::Response> get_rtc(net::Request& req);
net::Task<net::Response> save_rtc(net::Request& req);
net::Task<net::Response> get_tv_wall(net::Request& req);
net::Task<net::Response> save_tv_wall(net::Request& req);
net::Task<net::Response> get_cloud_upload_info(net::Request& req);
net::Task<net::Response> save_cloud_upload_info(net::Request& req);
net::Task<net::Response> get_log_info(net::Request& req);
net::Task<net::Response> save_log_info(net::Request& req);

}  // namespace zeri::cs::server
