// The gateway's process-wide registries: registered devices, their channels and the two SIP
// sockets. Each keeps its lock to itself and holds it for one operation, never across I/O or a
// suspension; the order in which the gateway's locks nest is written down in gb28181/gateway.h.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gb28181/common/records.h"
#include "util/udp_socket.h"

namespace zeri::gb28181::common {

// device_id -> device.
class DeviceList {
public:
    std::vector<DeviceRegistInfo> snapshot() const;
    std::optional<DeviceRegistInfo> find(const std::string& device_id) const;
    bool contains(const std::string& device_id) const;
    std::size_t size() const;

    // A registration: a device known already keeps its first registration time, its latest
    // heartbeat and a name given to it; true when it was known.
    bool register_device(DeviceRegistInfo device);
    // Every device of `devices` put in, replacing one of the same id.
    void put_all(std::vector<DeviceRegistInfo> devices);
    // False when there is no such device.
    bool rename(const std::string& device_id, std::string name);
    bool erase(const std::string& device_id);
    // A heartbeat at `now`; false when there is no such device.
    bool refresh(const std::string& device_id, std::uint64_t now);
    // Devices not heard of within their expiry by `now` go "offline".
    void mark_expired(std::uint64_t now);
    void clear();

private:
    mutable std::mutex mu_;
    std::map<std::string, DeviceRegistInfo> devices_;
};

// A bound non-blocking SIP socket. A user copies the socket out and works with the copy.
class SocketSlot {
public:
    std::shared_ptr<util::UdpSocket> get() const;
    // Puts `socket` in and runs `setup` before anyone can take it: the server task that waits on
    // get() never sees a half-started gateway.
    void install(std::shared_ptr<util::UdpSocket> socket, const std::function<void()>& setup = {});
    void reset();

private:
    mutable std::mutex mu_;
    std::shared_ptr<util::UdpSocket> socket_;
};

// device_id -> its channels, as the last catalog left them.
class ChannelList {
public:
    std::vector<Channel> of(const std::string& device_id) const;
    // (device id, channel id) of every channel, by device.
    std::vector<std::pair<std::string, std::string>> ids() const;
    // Runs `edit` on the device's channels, an empty list made for a device without one; the
    // list's lock is held while it runs, so `edit` neither blocks nor takes another lock.
    void edit(const std::string& device_id, const std::function<void(std::vector<Channel>&, bool known)>& edit);
    // The channel's start_state, when the device and the channel are there.
    void set_start_state(const std::string& device_id, const std::string& channel_id, std::string state);
    void erase(const std::string& device_id);
    void clear();

private:
    mutable std::mutex mu_;
    std::map<std::string, std::vector<Channel>> channels_;
};

DeviceList& GB28181_DEVICE_LIST();
ChannelList& GB28181_CHANNEL_LIST();
SocketSlot& GB28181_UDP_SOCKET();
SocketSlot& GB28181_CASCADE_UDP_SOCKET();

}  // namespace zeri::gb28181::common
