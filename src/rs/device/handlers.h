// Handlers of the REST server's GB28181 device routes (the channel routes are in rs/channel).
#pragma once
#include <optional>
#include <string>

#include "core/json.h"
#include "net/http.h"

namespace zeri::rs::device {

// Query of both device lists.
struct DeviceQuery {
    std::optional<std::string> device_id;
    std::optional<std::string> device_ip;
};

net::Task<net::Response> get_local_device_list(net::Request& req);
net::Task<net::Response> get_mem_device_list(net::Request& req);
net::Task<net::Response> edit_device(net::Request& req);
net::Task<net::Response> delete_device(net::Request& req);
net::Task<net::Response> send_ptz(net::Request& req);

}  // namespace zeri::rs::device

ZERI_JSON_DESCRIBE(zeri::rs::device::DeviceQuery, device_id, device_ip);
