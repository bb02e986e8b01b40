// Handlers of the configuration server's forward routes.
#pragma once
#include <optional>
#include <string>

#include "core/json.h"
#include "net/http.h"

namespace zeri::cs::forward {

// Query of GET /v1/cs/apps/{app_name}/forwards; absent or empty keeps every forward.
struct StreamQuery {
    std::optional<std::string> stream_name;
};

net::Task<net::Response> add_forward(net::Request& req);
net::Task<net::Response> edit_forward(net::Request& req);
net::Task<net::Response> delete_forward(net::Request& req);
net::Task<net::Response> get_forward_list(net::Request& req);
net::Task<net::Response> get_forward_info(net::Request& req);

}  // namespace zeri::cs::forward

ZERI_JSON_DESCRIBE(zeri::cs::forward::StreamQuery, stream_name);
