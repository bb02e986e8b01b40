// The gateway's process-wide registries: registered devices and the two SIP sockets.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gb28181/common/records.h"
#include "util/udp_socket.h"

namespace zeri::gb28181::common {

// device_id -> device; whoever reads or changes `devices` holds `mu`, for one step, no I/O.
struct DeviceList {
    std::mutex mu;
    std::map<std::string, DeviceRegistInfo> devices;

    std::vector<DeviceRegistInfo> snapshot();
};

// A bound non-blocking SIP socket. Start-up holds `mu` while it sets the gateway up; a user
// copies `socket` out under the lock and works with the copy.
struct SocketSlot {
    std::mutex mu;
    std::shared_ptr<util::UdpSocket> socket;

    std::shared_ptr<util::UdpSocket> get();
};

// device_id -> its channels, as the last catalog left them; `mu` held for one step, no I/O.
struct ChannelList {
    std::mutex mu;
    std::map<std::string, std::vector<Channel>> channels;

    std::vector<Channel> of(const std::string& device_id);
};

DeviceList& GB28181_DEVICE_LIST();
ChannelList& GB28181_CHANNEL_LIST();
SocketSlot& GB28181_UDP_SOCKET();
SocketSlot& GB28181_CASCADE_UDP_SOCKET();

}  // namespace zeri::gb28181::common
