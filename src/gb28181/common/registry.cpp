#include "gb28181/common/registry.h"

namespace zeri::gb28181::common {

std::vector<DeviceRegistInfo> DeviceList::snapshot() {
    std::lock_guard lock(mu);
    std::vector<DeviceRegistInfo> out;
    out.reserve(devices.size());
    for (const auto& [id, device] : devices) out.push_back(device);
    return out;
}

std::shared_ptr<util::UdpSocket> SocketSlot::get() {
    std::lock_guard lock(mu);
    return socket;
}

DeviceList& GB28181_DEVICE_LIST() {
    static DeviceList list;
    return list;
}

std::vector<Channel> ChannelList::of(const std::string& device_id) {
    std::lock_guard lock(mu);
    auto it = channels.find(device_id);
    return it == channels.end() ? std::vector<Channel>{} : it->second;
}

ChannelList& GB28181_CHANNEL_LIST() {
    static ChannelList list;
    return list;
}

SocketSlot& GB28181_UDP_SOCKET() {
    static SocketSlot slot;
    return slot;
}

SocketSlot& GB28181_CASCADE_UDP_SOCKET() {
    static SocketSlot slot;
    return slot;
}

}  // namespace zeri::gb28181::common
