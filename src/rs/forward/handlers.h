// Handlers of the REST server's forward routes.
#pragma once
#include <optional>
#include <string>

#include "core/json.h"
#include "net/http.h"

namespace zeri::rs::forward {

namespace add {
net::Task<net::Response> add_forward(net::Request& req);
}
namespace edit {
net::Task<net::Response> edit_forward(net::Request& req);
}
namespace delete_ {
net::Task<net::Response> delete_forward(net::Request& req);
}
namespace stop {
net::Task<net::Response> stop_forward(net::Request& req);
}
namespace start {
net::Task<net::Response> start_forward(net::Request& req);
}

namespace list {
// Query of the configured forward list; `protocol` is required, an empty value switches a filter off.
struct ForwardQuery {
    std::optional<std::string> protocol;
    std::optional<std::string> stream_name;
    std::optional<std::string> target_host;
};
net::Task<net::Response> get_forward_list(net::Request& req);
}  // namespace list

namespace instance_list {
// Query of the engine's running forward instances.
struct StreamQuery {
    std::optional<std::string> stream_name;
    std::optional<std::string> target_host;
};
net::Task<net::Response> get_forward_list(net::Request& req);
}  // namespace instance_list

}  // namespace zeri::rs::forward

ZERI_JSON_DESCRIBE(zeri::rs::forward::list::ForwardQuery, protocol, stream_name, target_host);
ZERI_JSON_DESCRIBE(zeri::rs::forward::instance_list::StreamQuery, stream_name, target_host);
