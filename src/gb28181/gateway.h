// The gateway as the REST and configuration servers see it: its devices and their channels, the
// invitation of a channel's stream and its end, catalog queries, PTZ commands and its settings.
// Nothing else of this folder is theirs to include; the registries and their locks stay inside.
//
// Lock order. Every lock of the gateway is a leaf held for one step, never across I/O or a
// suspension, and never while another of the gateway's locks is taken, with two exceptions:
//   the device-side socket slot (common/registry.h, GB28181_UDP_SOCKET) is held while start-up sets
//   the gateway up, and that set-up takes the device list and the cascade's socket slot;
//   the channel list asks the device list which devices are registered while it is held.
// So: device socket slot -> { device list, cascade socket slot }; channel list -> device list;
// every other lock alone:
//   common: device list, channel list (a merge under it takes no other lock), the socket slots;
//   down: invitations and PTZ commands (each a common/call_table.h), an invitation's media session,
//         catalog gatherings and queue, the register nonces; media: the port pool;
//   up: the superior's invitations, the registration with the superior, the cascade's numbers.
// Below the gateway only the logger's and the runtime's own locks are taken under any of them.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime.h"
#include "gb28181/common/ids.h"
#include "gb28181/common/records.h"
#include "gb28181/config/config.h"

namespace zeri::gb28181 {

using common::Channel;
using common::DeviceRegistInfo;

// ---- devices and channels: each call is one step on the registry
std::vector<DeviceRegistInfo> devices();
// False when the gateway does not hold the device.
bool rename_device(const std::string& device_id, std::string name);
// The record only: the device's channels, invitations and receivers stay.
bool erase_device(const std::string& device_id);
// Calls `visit` with each channel as the last catalog left them, none for a device whose catalog
// never came; they are taken in one step and no lock is held while `visit` runs.
void visit_channels(const std::string& device_id, const std::function<void(const Channel&)>& visit);

// ---- requests to a device, with the gateway's settings from GB28181_CONF
// Which step failed: the callers answer each differently. `text` tells why for build and send.
struct Failure {
    enum class Step { settings, device, invitation, port, build, send };
    Step step = Step::settings;
    std::string text;
};

// Reserves a media port and sends the INVITE for the channel's stream; the gateway's loop takes the
// device's answer. The Call-ID.
runtime::Task<std::expected<std::string, Failure>> invite(std::string device_id, std::string channel_id,
                                                           std::chrono::milliseconds answer_limit);
// Sends the BYE of the channel's open invitation (the one with the least Call-ID) and gives its
// Call-ID; the invitation stays until end_invitation, so a failure leaves it for another try.
std::expected<std::string, Failure> send_bye(std::string_view device_id, std::string_view channel_id);
// Forgets the invitation and waits until its receiver and publisher have ended; false when there
// was no such invitation.
runtime::Task<bool> end_invitation(std::string call_id);
// The catalog query; the gateway's loop merges the answer. Asked of offline devices too.
std::expected<void, Failure> query_catalog(const std::string& device_id);
// A PTZ command word ("UP", "DOWN", "LEFT", "RIGHT", "ZOOMIN", "ZOOMOUT"); its STOP follows the
// device's answer.
std::expected<void, Failure> send_ptz(const std::string& device_id, const std::string& channel_id,
                                      std::string_view word);

}  // namespace zeri::gb28181
