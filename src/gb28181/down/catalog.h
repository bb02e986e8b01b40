// Catalogs: the query we send a device, and the merge of its answer (gathered over several
// MESSAGEs when the device splits it) into the device's channel list.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime.h"
#include "gb28181/common/catalog_xml.h"
#include "gb28181/common/records.h"
#include "gb28181/common/registry.h"
#include "gb28181/common/sip.h"

namespace zeri::gb28181::down {

// The Catalog query MESSAGE; fails when the host is not an IP address or the id not 20 digits.
std::expected<common::SipMessage, std::string> make_catalog_query(std::string_view sip_host, std::uint16_t sip_port,
                                                                  std::string_view device_id,
                                                                  std::string_view device_domain,
                                                                  std::string_view server_id,
                                                                  std::string_view domain_id);

// 1 s after a registration: asks the device at the address it registered from.
runtime::Task<std::expected<void, std::string>> send_query_request(common::DeviceRegistInfo device);

// Channels kept of one device's catalog; no device has nearly as many.
inline constexpr std::size_t kMaxChannelsPerDevice = 65535;

// Merges a complete catalog of `device_id` into `list`: known channels keep all but their status,
// address, port and time; new ones are added NOTSTART; missing ones go. A registered device's
// catalog takes the room of devices gone where it needs it, with a line for each. A catalog of
// more than kMaxChannelsPerDevice channels, or more than the list's bound for all devices leaves
// it, is cut to its first ones, with a warning.
void update_channels(const std::string& device_id, const common::ChannelTable& items, std::uint64_t now_seconds,
                     common::ChannelList& list = common::GB28181_CHANNEL_LIST());

// The MESSAGE a catalog part came in; a retransmission has the same.
struct PartOrigin {
    std::string call_id;
    std::string cseq;
};

// Takes one catalog part from a registered device (its From user). A catalog whose SumNum its
// distinct channel ids reach is merged at once; otherwise the parts with the same SN are gathered
// until their distinct ids do, or `wait` has passed since the first one. A part seen before (same
// origin, or the same items) adds nothing, also shortly after its catalog was merged.
void take_catalog_part(const std::string& from_device, common::CatalogResponse part, const PartOrigin& from = {},
                       std::chrono::milliseconds wait = std::chrono::seconds(10));

// Reads a catalog MESSAGE body (UTF-8) of a registered device and takes it as a part, later and
// in the order the bodies came, on the runtime: the receive loop never waits for a merge.
void take_catalog_message(const std::string& from_device, std::string body, PartOrigin from);

// Marks a channel streaming ("START") or not ("NOTSTART"); for the media receiver.
void set_started(const std::string& device_id, const std::string& channel_id, bool started);

}  // namespace zeri::gb28181::down
