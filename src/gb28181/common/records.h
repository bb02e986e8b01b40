// The gateway's device and channel records and the device registry file form.
#pragma once
#include <boost/json.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zeri::gb28181::common {

// One registered device; times are Unix seconds.
struct DeviceRegistInfo {
    std::string device_id;
    std::string device_name;
    std::string device_type;
    std::string local_ip;
    std::uint16_t local_port = 0;
    std::string external_ip;
    std::uint16_t external_port = 0;
    std::string signal_transport;
    std::string media_transport;
    std::uint16_t channel_count = 0;
    std::string state;
    std::string vendor;
    std::uint64_t latest_heartbeat = 0;
    std::uint64_t latest_regist = 0;
    std::uint64_t update_time = 0;
    std::uint64_t first_regist_time = 0;
    std::uint32_t expires = 0;

    bool operator==(const DeviceRegistInfo&) const = default;
};

// One channel of a device, under its own names.
struct Channel {
    std::string device_id;
    std::string name;
    std::optional<std::string> type;
    std::string civil_code;
    std::string status;
    std::string parent_id;
    std::optional<std::string> manufacturer;
    std::optional<std::string> model;
    std::optional<std::string> address;
    std::optional<std::uint8_t> parental;
    std::optional<std::uint8_t> safety_way;
    std::optional<std::uint8_t> register_way;
    std::optional<std::uint8_t> secrecy;
    std::optional<std::string> ip_address;
    std::optional<std::uint16_t> port;
    std::optional<std::string> start_state;
    std::optional<std::uint64_t> update_time;

    bool operator==(const Channel&) const = default;
};

// The object with the 17 keys in declaration order (an array of the 17 values is read too).
// Every key is required, a key given twice or a number out of range fails; unknown keys are skipped.
std::expected<DeviceRegistInfo, std::string> device_from_json(const boost::json::value& v);
boost::json::value device_to_json(const DeviceRegistInfo& device);

// device/gbdevice.txt: one compact JSON array of devices, or an empty text for no device.
// One bad element, a device id that is not 20 digits among them, fails the whole text.
std::expected<std::vector<DeviceRegistInfo>, std::string> read_device_file_text(std::string_view text);
std::string write_device_file_text(const std::vector<DeviceRegistInfo>& devices);

// Optional fields without a value are written as null and read from null or absence.
std::expected<Channel, std::string> channel_from_json(const boost::json::value& v);
boost::json::value channel_to_json(const Channel& channel);

// Name of the type code (characters 11 to 13) of a GB28181 identifier, "--" when unknown.
std::string get_device_type_from_id(std::string_view id);

}  // namespace zeri::gb28181::common
