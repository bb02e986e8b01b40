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

#include "gb28181/common/channel_table.h"
#include "gb28181/common/records.h"
#include "util/udp_socket.h"

namespace zeri::gb28181::common {

// Registered devices at most; past it a new device is refused, so no peer can grow the list (and
// the channel lists behind it) by trying one device id after another.
inline constexpr std::size_t kMaxDevices = 100000;

// device_id -> device.
class DeviceList {
public:
    explicit DeviceList(std::size_t max_devices = kMaxDevices) : max_(max_devices) {}

    std::vector<DeviceRegistInfo> snapshot() const;
    std::optional<DeviceRegistInfo> find(const std::string& device_id) const;
    bool contains(const std::string& device_id) const;
    std::size_t size() const;

    enum class Registered { added, updated, refused };
    // A registration, decided and made in one step: a device known already keeps its first
    // registration time, its latest heartbeat and a name given to it; a new one past the bound is
    // refused.
    Registered register_device(DeviceRegistInfo device);
    // Every device of `devices` put in, replacing one of the same id; new ones past the bound are
    // left out. How many were left out.
    std::size_t put_all(std::vector<DeviceRegistInfo> devices);
    // False when there is no such device.
    bool rename(const std::string& device_id, std::string name);
    bool erase(const std::string& device_id);
    // A heartbeat at `now`; false when there is no such device.
    bool refresh(const std::string& device_id, std::uint64_t now);
    // Devices not heard of within their expiry by `now` go "offline".
    void mark_expired(std::uint64_t now);
    void clear();

private:
    const std::size_t max_;
    mutable std::mutex mu_;
    std::map<std::string, DeviceRegistInfo> devices_;
};

DeviceList& GB28181_DEVICE_LIST();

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

// Channels of all devices together at most. A device that is no longer registered keeps its
// channels until a registered device's catalog needs their room; past that, a catalog is cut.
inline constexpr std::size_t kMaxChannels = 1000000;

// One device's channels as the list holds them. The table is shared with every copy and never
// changes; a catalog merge puts a new one in its place.
struct DeviceChannels {
    std::shared_ptr<const ChannelTable> table = std::make_shared<const ChannelTable>();
    std::vector<bool> started;  // one per channel: start_state "START", else "NOTSTART"

    std::size_t size() const { return started.size(); }
    Channel at(std::size_t i) const;
};

// A device whose channels made room for another device's catalog, and how many they were.
struct DroppedChannels {
    std::string device_id;
    std::size_t channels = 0;
};

// device_id -> its channels, as the last catalog left them, kept when the device goes.
class ChannelList {
public:
    // `devices` tells which lists belong to registered devices; it is asked under this list's lock.
    explicit ChannelList(std::size_t max_channels = kMaxChannels, const DeviceList& devices = GB28181_DEVICE_LIST())
        : max_(max_channels), devices_(devices) {}

    // The device's channels in one step; none for a device without a list. Reading them takes no lock.
    std::optional<DeviceChannels> find(const std::string& device_id) const;
    std::vector<Channel> of(const std::string& device_id) const;
    // Every device's channels, by device.
    std::vector<std::pair<std::string, DeviceChannels>> all() const;
    // Replaces the device's channels with what `merge` makes of them (given none for a device
    // without a list). `room` is the most channels the result may hold within the bound of all
    // devices; more are cut. For a registered device the room takes in the channels of devices
    // gone (enough for its known channels and the `incoming` ones), and as many of those go as the
    // result needs, the device gone longest first. The list's lock is held while `merge` runs, so
    // it neither blocks nor takes another lock. The devices whose channels went.
    std::vector<DroppedChannels> update(
        const std::string& device_id, std::size_t incoming,
        const std::function<DeviceChannels(const DeviceChannels* known, std::size_t room)>& merge);
    // After the device left `devices`: its channels stay, first in line to make room.
    void device_gone(const std::string& device_id);
    // The first channel of the id marked streaming or not, when the device and the channel are there.
    void set_start_state(const std::string& device_id, const std::string& channel_id, bool started);
    // True when the device had a list.
    bool erase(const std::string& device_id);
    void clear();
    // Channels of all devices.
    std::size_t total() const;

private:
    void mark_gone(const std::string& device_id);
    void unmark(const std::string& device_id);
    void erase_list(std::map<std::string, DeviceChannels>::iterator it);

    const std::size_t max_;
    const DeviceList& devices_;
    mutable std::mutex mu_;
    std::map<std::string, DeviceChannels> channels_;
    std::size_t total_ = 0;
    // Lists of devices gone, in the order they went; one that registered again meanwhile is found
    // out when its turn comes.
    std::map<std::uint64_t, std::string> gone_;
    std::map<std::string, std::uint64_t, std::less<>> gone_at_;
    std::uint64_t departures_ = 0;
};

ChannelList& GB28181_CHANNEL_LIST();
// Removes the device from `devices`; its channels stay in `channels`, marked as a gone device's.
// False when it was not registered.
bool forget_device(const std::string& device_id, DeviceList& devices = GB28181_DEVICE_LIST(),
                   ChannelList& channels = GB28181_CHANNEL_LIST());

SocketSlot& GB28181_UDP_SOCKET();
SocketSlot& GB28181_CASCADE_UDP_SOCKET();

}  // namespace zeri::gb28181::common
