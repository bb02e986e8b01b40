#include "rs/device/common.h"

#include <fmt/format.h>

#include <mutex>

#include "gb28181/common/registry.h"
#include "net/url.h"

namespace zeri::rs::device {

std::string id_param(const net::Request& req, std::string_view key) { return net::percent_decode(req.param(key)); }

std::optional<std::string> device_address(std::string_view device_id) {
    auto& list = gb28181::common::GB28181_DEVICE_LIST();
    std::string ip;
    std::uint16_t port = 0;
    {
        std::lock_guard lock(list.mu);
        auto it = list.devices.find(std::string(device_id));
        if (it == list.devices.end()) return std::nullopt;
        ip = it->second.external_ip;
        port = it->second.external_port;
    }
    if (ip.find(':') != std::string::npos) return fmt::format("[{}]:{}", ip, port);
    return fmt::format("{}:{}", ip, port);
}

}  // namespace zeri::rs::device
