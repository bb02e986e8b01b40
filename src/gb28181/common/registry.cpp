/*
 * Holds the state shared by the gateway's threads: the registered devices, the channel lists of
 * their catalogs and the UDP sockets. Each object guards its own data with its own mutex and hands
 * out copies or shared pointers, so callers work without holding a lock. The channel lists outlive
 * their devices: when a device goes, its list stays but joins a line from which a registered
 * device's catalog may take room, the longest gone first. total_, gone_ and gone_at_ have to
 * change together with channels_, which is why removals of single lists go through erase_list.
 */
#include "gb28181/common/registry.h"

#include <algorithm>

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

DeviceList::Registered DeviceList::register_device(DeviceRegistInfo device) {
    std::lock_guard lock(mu_);
    auto it = devices_.find(device.device_id);
    if (it == devices_.end()) {
        // The limit holds for new ids only; a known device can register again when the list is
        // full.
        if (devices_.size() >= max_) return Registered::refused;
        // The key is copied out first, since the record is moved in the same call.
        auto id = device.device_id;
        devices_.emplace(std::move(id), std::move(device));
        return Registered::added;
    }
    // Registering again replaces the record but for what belongs to the device's history: its
    // first registration, its last heartbeat and a name it already had, so a name given by rename
    // survives.
    device.first_regist_time = it->second.first_regist_time;
    device.latest_heartbeat = it->second.latest_heartbeat;
    if (!it->second.device_name.empty()) device.device_name = it->second.device_name;
    it->second = std::move(device);
    return Registered::updated;
}

// Unlike register_device, this replaces a known record whole, its name and times included. Of two
// records with one id the later wins. The result counts the new ids that found no place.
std::size_t DeviceList::put_all(std::vector<DeviceRegistInfo> devices) {
    std::lock_guard lock(mu_);
    std::size_t left_out = 0;
    for (auto& device : devices) {
        if (auto it = devices_.find(device.device_id); it != devices_.end()) it->second = std::move(device);
        else if (devices_.size() < max_) devices_.emplace(device.device_id, std::move(device));
        else ++left_out;
    }
    return left_out;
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

// Moving update_time puts off the moment at which mark_expired counts the device as run out. The
// state is left as it is.
bool DeviceList::refresh(const std::string& device_id, std::uint64_t now) {
    std::lock_guard lock(mu_);
    auto it = devices_.find(device_id);
    if (it == devices_.end()) return false;
    it->second.latest_heartbeat = now;
    it->second.update_time = now;
    return true;
}

// With expires 60 and an update at 900, the device is still in time at 960 and goes offline at
// 961. Devices are only marked, never removed.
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

// setup runs under the lock, so no other thread gets the new socket from here before setup has
// finished. Holders of the previous socket keep it alive through their own pointers.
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

// started runs parallel to the table, one flag for each record at the same index; the table itself
// leaves start_state empty.
Channel DeviceChannels::at(std::size_t i) const {
    auto c = table->at(i);
    c.start_state = started[i] ? "START" : "NOTSTART";
    return c;
}

// The copy shares the packed table and has its own start flags, so it stays readable after the
// lock is released, and a later set_start_state does not show in it.
std::optional<DeviceChannels> ChannelList::find(const std::string& device_id) const {
    std::lock_guard lock(mu_);
    auto it = channels_.find(device_id);
    if (it == channels_.end()) return std::nullopt;
    return it->second;
}

std::vector<Channel> ChannelList::of(const std::string& device_id) const {
    std::vector<Channel> out;
    const auto found = find(device_id);
    if (!found) return out;
    out.reserve(found->size());
    for (std::size_t i = 0; i < found->size(); ++i) out.push_back(found->at(i));
    return out;
}

std::vector<std::pair<std::string, DeviceChannels>> ChannelList::all() const {
    std::lock_guard lock(mu_);
    return {channels_.begin(), channels_.end()};
}

// Replaces one device's list with what merge makes of it, within the limit on all channels
// together. merge is told how many channels it may return and runs under the lock, so the known
// list cannot change meanwhile. The result names the lists of gone devices that were dropped to
// make room.
std::vector<DroppedChannels> ChannelList::update(
    const std::string& device_id, std::size_t incoming,
    const std::function<DeviceChannels(const DeviceChannels* known, std::size_t room)>& merge) {
    std::lock_guard lock(mu_);
    auto it = channels_.find(device_id);
    const std::size_t before = it == channels_.end() ? 0 : it->second.size();
    // What the other devices leave free; this device's old list does not count, as it is being
    // replaced. With a limit of 1000, a total of 900 and 200 known channels, room is 300. The min
    // keeps the unsigned subtraction from wrapping.
    std::size_t room = max_ - std::min(max_, total_ - before);
    const bool registered = devices_.contains(device_id);
    // The lists of devices gone that this catalog may take, the device gone longest first. A
    // device that registered again is no longer one of them.
    std::vector<std::map<std::string, DeviceChannels>::iterator> can_go;
    std::size_t can_free = 0;
    // Gathers only until the known and the incoming channels would fit together, the most that a
    // plain merge needs. An unregistered device's catalog gets nothing from the others.
    for (auto g = gone_.begin(); registered && g != gone_.end() && room + can_free < before + incoming;) {
        // The device's own list must not be among those given up for it. Both maps lose the entry,
        // so that they keep mirroring each other.
        if (g->second == device_id || devices_.contains(g->second)) {
            gone_at_.erase(g->second);
            g = gone_.erase(g);
            continue;
        }
        // Always found: a device is marked only while it has a list, and erase_list unmarks it.
        // Map iterators stay valid while other lists are erased below.
        can_go.push_back(channels_.find(g->second));
        can_free += can_go.back()->second.size();
        ++g;
    }
    auto merged = merge(it == channels_.end() ? nullptr : &it->second, room + can_free);
    // The limit holds even if merge returns more than it was offered: the first channels stay. The
    // table is const and may be shared with readers, so a shorter one is built instead of cutting
    // it in place.
    if (merged.size() > room + can_free) {
        ChannelTable cut;
        for (std::size_t i = 0; i < room + can_free; ++i) cut.push_back(merged.table->at(i));
        merged.table = std::make_shared<const ChannelTable>(std::move(cut));
        merged.started.resize(room + can_free);
    }
    std::vector<DroppedChannels> dropped;
    for (auto g : can_go) {
        // Only as many lists go as the merged size really needs. With room 300, gone lists of 100
        // and 80 and 350 merged channels, the first is dropped and the second stays.
        if (merged.size() <= room) break;
        room += g->second.size();
        // Id and size are noted before erase_list makes the iterator invalid.
        dropped.push_back({g->first, g->second.size()});
        erase_list(g);
    }
    // erase_list has already taken the dropped lists off total_, so only this device's own change
    // is left.
    total_ = total_ - before + merged.size();
    if (it == channels_.end()) it = channels_.emplace(device_id, std::move(merged)).first;
    else it->second = std::move(merged);
    // A catalog that came after its device went keeps the list where it was in the line; an empty
    // list is listed as none, so a gone device's is not kept.
    if (registered) unmark(device_id);
    else if (it->second.size() == 0) erase_list(it);
    else if (!gone_at_.contains(device_id)) mark_gone(device_id);
    return dropped;
}

void ChannelList::device_gone(const std::string& device_id) {
    std::lock_guard lock(mu_);
    auto it = channels_.find(device_id);
    // The device may have registered again between its removal and this call; its list is then in
    // use and not marked.
    if (it == channels_.end() || devices_.contains(device_id)) return;
    if (it->second.size() == 0) return erase_list(it);
    // The old mark has to go first, as mark_gone does not replace one. The device then stands at
    // the end of the line.
    unmark(device_id);
    mark_gone(device_id);
}

// The counter only rises, so the first entry of gone_ is the device gone longest. gone_at_ is the
// way back from an id to its number. Callers hold the lock and have made sure that the device is
// unmarked.
void ChannelList::mark_gone(const std::string& device_id) {
    gone_.emplace(++departures_, device_id);
    gone_at_.emplace(device_id, departures_);
}

void ChannelList::unmark(const std::string& device_id) {
    auto at = gone_at_.find(device_id);
    if (at == gone_at_.end()) return;
    gone_.erase(at->second);
    gone_at_.erase(at);
}

void ChannelList::erase_list(std::map<std::string, DeviceChannels>::iterator it) {
    total_ -= it->second.size();
    // Before the erase, which destroys the key that unmark is given.
    unmark(it->first);
    channels_.erase(it);
}

void ChannelList::set_start_state(const std::string& device_id, const std::string& channel_id, bool started) {
    std::lock_guard lock(mu_);
    auto it = channels_.find(device_id);
    if (it == channels_.end()) return;
    const auto& table = *it->second.table;
    for (std::size_t i = 0; i < table.size(); ++i)
        if (table.id(i) == channel_id) {
            it->second.started[i] = started;
            break;
        }
}

bool ChannelList::erase(const std::string& device_id) {
    std::lock_guard lock(mu_);
    auto it = channels_.find(device_id);
    if (it == channels_.end()) return false;
    erase_list(it);
    return true;
}

void ChannelList::clear() {
    std::lock_guard lock(mu_);
    channels_.clear();
    total_ = 0;
    gone_.clear();
    gone_at_.clear();
}

std::size_t ChannelList::total() const {
    std::lock_guard lock(mu_);
    return total_;
}

ChannelList& GB28181_CHANNEL_LIST() {
    static ChannelList list;
    return list;
}

bool forget_device(const std::string& device_id, DeviceList& devices, ChannelList& channels) {
    // The device must be off its list before device_gone, which does nothing for a device still
    // registered.
    if (!devices.erase(device_id)) return false;
    channels.device_gone(device_id);
    return true;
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
