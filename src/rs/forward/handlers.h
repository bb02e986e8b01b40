// Handlers of the REST server's forward routes.
#pragma once
#include <optional>
#include <string>

#include "core/json.h"
#include "net/http.h"

namespace zeri::rs::forward {

net::Task<net::Response> add_forward(net::Request& req);
net::Task<net::Response> edit_forward(net::Request& req);
net::Task<net::Response> delete_forward(net::Request& req);
net::Task<net::Response> stop_forward(net::Request& req);
net::Task<net::Response> start_forward(net::Request& req);

// Query of the configured forward list; `protocol` is required, an empty value switches a filter off.
struct ForwardQuery {
    std::optional<std::string> protocol;
    std::optional<std::string> stream_name;
    std::optional<std::string> target_host;
};
net::Task<net::Response> get_forward_list(net::Request& req);

// Query of the engine's running forward instances.
struct StreamQuery {
    std::optional<std::string> stream_name;
    std::optional<std::string> target_host;
};
net::Task<net::Response> get_forward_instance_list(net::Request& req);

}  // namespace zeri::rs::forward

ZERI_JSON_DESCRIBE(zeri::rs::forward::ForwardQuery, protocol, stream_name, target_host);
ZERI_JSON_DESCRIBE(zeri::rs::forward::StreamQuery, stream_name, target_host);
