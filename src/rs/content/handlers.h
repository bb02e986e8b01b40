// Handlers of the REST server's content node routes.
#pragma once
#include "net/http.h"

namespace zeri::rs::content {
net::Task<net::Response> get_node_list(net::Request& req);
net::Task<net::Response> add_node(net::Request& req);
net::Task<net::Response> delete_content_node(net::Request& req);
}  // namespace zeri::rs::content
