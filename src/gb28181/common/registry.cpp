#include "gb28181/common/registry.h"

namespace zeri::gb28181::common {

std::vector<DeviceRegistInfo> DeviceList::snapshot() const {
    std::lock_guard lock(mu_);
    std::vector<DeviceRegistInfo> out;
    out.reserve(devices_.size());
    for (const auto& [id, device] : devices_) out.push_back(device);
    return out;
}

std::optional<DeviceRegistInfo> DeviceList::find(const std::string& device_id) const {
    std::lock_guard lock(mu_);
    auto it = devices_.find(device_id);
    if (it == devices_.end()) return std::nullopt;
    return it->second;
}

bool DeviceList::contains(const std::string& device_id) const {
    std::lock_guard lock(mu_);
    return devices_.contains(device_id);
}

std::size_t DeviceList::size() const {
    std::lock_guard lock(mu_);
    return devices_.size();
}

bool DeviceList::register_device(DeviceRegistInfo device) {
    std::lock_guard lock(mu_);
    auto it = devices_.find(device.device_id);
    if (it == devices_.end()) {
        auto id = device.device_id;
        devices_.emplace(std::move(id), std::move(device));
        return false;
    }
    device.first_regist_time = it->second.first_regist_time;
    device.latest_heartbeat = it->second.latest_heartbeat;
    if (!it->second.device_name.empty()) device.device_name = it->second.device_name;
    it->second = std::move(device);
    return true;
}

void DeviceList::put_all(std::vector<DeviceRegistInfo> devices) {
    std::lock_guard lock(mu_);
    for (auto& device : devices) devices_.insert_or_assign(device.device_id, std::move(device));
}

bool DeviceList::rename(const std::string& device_id, std::string name) {
    std::lock_guard lock(mu_);
    auto it = devices_.find(device_id);
    if (it == devices_.end()) return false;
    it->second.device_name = std::move(name);
    return true;
}

bool DeviceList::erase(const std::string& device_id) {
    std::lock_guard lock(mu_);
    return devices_.erase(device_id) > 0;
}

bool DeviceList::refresh(const std::string& device_id, std::uint64_t now) {
    std::lock_guard lock(mu_);
    auto it = devices_.find(device_id);
    if (it == devices_.end()) return false;
    it->second.latest_heartbeat = now;
    it->second.update_time = now;
    return true;
}

void DeviceList::mark_expired(std::uint64_t now) {
    std::lock_guard lock(mu_);
    // Unsigned on purpose: an update time in the future counts as run out too.
    for (auto& [id, device] : devices_)
        if (now - device.update_time > device.expires) device.state = "offline";
}

void DeviceList::clear() {
    std::lock_guard lock(mu_);
    devices_.clear();
}

std::shared_ptr<util::UdpSocket> SocketSlot::get() const {
    std::lock_guard lock(mu_);
    return socket_;
}

void SocketSlot::install(std::shared_ptr<util::UdpSocket> socket, const std::function<void()>& setup) {
    std::lock_guard lock(mu_);
    socket_ = std::move(socket);
    if (setup) setup();
}

void SocketSlot::reset() {
    std::lock_guard lock(mu_);
    socket_.reset();
}

DeviceList& GB28181_DEVICE_LIST() {
    static DeviceList list;
    return list;
}

std::vector<Channel> ChannelList::of(const std::string& device_id) const {
    std::lock_guard lock(mu_);
    auto it = channels_.find(device_id);
    return it == channels_.end() ? std::vector<Channel>{} : it->second;
}

std::vector<std::pair<std::string, std::string>> ChannelList::ids() const {
    std::lock_guard lock(mu_);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [device, list] : channels_)
        for (const auto& c : list) out.emplace_back(device, c.device_id);
    return out;
}

void ChannelList::edit(const std::string& device_id,
                       const std::function<void(std::vector<Channel>&, bool known)>& edit) {
    std::lock_guard lock(mu_);
    auto [it, added] = channels_.try_emplace(device_id);
    edit(it->second, !added);
}

void ChannelList::set_start_state(const std::string& device_id, const std::string& channel_id, std::string state) {
    std::lock_guard lock(mu_);
    auto it = channels_.find(device_id);
    if (it == channels_.end()) return;
    for (auto& c : it->second)
        if (c.device_id == channel_id) {
            c.start_state = std::move(state);
            break;
        }
}

void ChannelList::erase(const std::string& device_id) {
    std::lock_guard lock(mu_);
    channels_.erase(device_id);
}

void ChannelList::clear() {
    std::lock_guard lock(mu_);
    channels_.clear();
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
