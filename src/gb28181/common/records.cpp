/*
 * Converts device and channel records to and from JSON, reads and writes the text of the device
 * file, and names the type of an identifier. The two describe lists give the JSON layer the fields
 * of each record, and the conversion functions rest on them. Reading the file adds what the record
 * layer does not check: the outer value must be an array and each device id must have the GB28181
 * form.
 */
#include "gb28181/common/records.h"

#include <array>
#include <utility>

#include "core/json.h"
#include "gb28181/common/ids.h"

// A device may also arrive as a plain array of values, so the order of the names matters here and
// has to stay that of the struct. A field added to the struct has to be added here as well.
ZERI_JSON_DESCRIBE_POSITIONAL(zeri::gb28181::common::DeviceRegistInfo, device_id, device_name, device_type,
                              local_ip, local_port, external_ip, external_port, signal_transport,
                              media_transport, channel_count, state, vendor, latest_heartbeat, latest_regist,
                              update_time, first_regist_time, expires);
ZERI_JSON_DESCRIBE(zeri::gb28181::common::Channel, device_id, name, type, civil_code, status, parent_id,
                   manufacturer, model, address, parental, safety_way, register_way, secrecy, ip_address, port,
                   start_state, update_time);

namespace zeri::gb28181::common {

std::expected<DeviceRegistInfo, std::string> device_from_json(const boost::json::value& v) {
    return json::read_record<DeviceRegistInfo>(v);
}

boost::json::value device_to_json(const DeviceRegistInfo& device) { return json::write_record(device); }

std::expected<std::vector<DeviceRegistInfo>, std::string> read_device_file_text(std::string_view text) {
    // The parser's own message is passed on when the text is not acceptable JSON.
    auto doc = json::parse_strict(text);
    if (!doc) return std::unexpected(std::move(doc.error()));
    const auto* arr = doc->if_array();
    if (!arr) return std::unexpected(json::detail::describe_unexpected(*doc) + ", expected a sequence");
    std::vector<DeviceRegistInfo> devices;
    devices.reserve(arr->size());
    for (const auto& element : *arr) {
        // The first bad element ends the reading, and the devices read before it are dropped with
        // the local vector, so a caller never gets part of a file.
        auto device = device_from_json(element);
        if (!device) return std::unexpected(std::move(device.error()));
        // The file is outside input too: its ids are held to the same form as a device's.
        if (!is_gb_id(device->device_id)) return std::unexpected(std::string("a device id is not 20 digits"));
        devices.push_back(std::move(*device));
    }
    return devices;
}

std::string write_device_file_text(const std::vector<DeviceRegistInfo>& devices) {
    // No devices gives an empty text, not "[]".
    if (devices.empty()) return {};
    boost::json::array arr;
    arr.reserve(devices.size());
    for (const auto& device : devices) arr.push_back(device_to_json(device));
    return json::compact(arr);
}

std::expected<Channel, std::string> channel_from_json(const boost::json::value& v) {
    return json::read_record<Channel>(v);
}

boost::json::value channel_to_json(const Channel& channel) { return json::write_record(channel); }

std::string get_device_type_from_id(std::string_view id) {
    // Codes are unique, so the order is free. The size is part of the type: a new row needs the
    // count raised, or it will not compile.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 29> kTypes{{
        {"111", "DVR"},
        {"112", "视频服务器"},
        {"113", "编码器"},
        {"114", "解码器"},
        {"115", "视频矩阵"},
        {"116", "音频矩阵"},
        {"117", "报警控制器"},
        {"118", "网络录像机"},
        {"130", "硬盘录像机"},
        {"131", "摄像机"},
        {"132", "IPC"},
        {"133", "显示器"},
        {"134", "报警输入设备"},
        {"135", "报警输出设备"},
        {"136", "语音输入设备"},
        {"137", "语音输出设备"},
        {"138", "移动传输设备"},
        {"200", "信令控制服务器"},
        {"201", "Web应用服务器"},
        {"202", "媒体分发服务器"},
        {"203", "代理服务器"},
        {"204", "安全服务器"},
        {"205", "报警服务器"},
        {"208", "管理服务器"},
        {"209", "接入网关"},
        {"210", "媒体存储服务器"},
        {"211", "信令安全路由网关"},
        {"215", "业务分组"},
        {"216", "虚拟分组"},
    }};
    // 13 characters are the least that hold the whole code. In "34020000001320000001" the three
    // from index 10 are "132", which gives "IPC". Neither the full length nor the digits are
    // checked here.
    if (id.size() < 13) return "--";
    const auto code = id.substr(10, 3);
    for (const auto& [c, name] : kTypes)
        if (c == code) return std::string(name);
    return "--";
}

}  // namespace zeri::gb28181::common
