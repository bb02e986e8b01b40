/*
 * Reads the saved device registry's text into rows for the device list. Each record is checked for
 * a usable id, put through the filter, and only then given its type name and moved into the
 * result.
 */
#include "rs/device/file_rows.h"

#include "core/json.h"
#include "gb28181/gateway.h"
#include "logger/log.h"
#include "util/printable.h"

ZLOG_TARGET("zeri::rs::device::list")

namespace zeri::rs::device {

bool DeviceFilter::keeps(std::string_view id, std::string_view external_ip) const {
    if (!device_id.empty() && id.find(device_id) == std::string_view::npos) return false;
    if (!device_ip.empty() && external_ip.find(device_ip) == std::string_view::npos) return false;
    return true;
}

boost::json::array local_device_rows(std::string_view content, const DeviceFilter& filter) {
    boost::json::array rows;
    auto doc = json::parse(content);
    if (!doc || !doc->is_array()) return rows;
    for (auto& element : doc->get_array()) {
        auto* record = element.if_object();
        const auto* id_value = record ? record->if_contains("device_id") : nullptr;
        const auto* id = id_value ? id_value->if_string() : nullptr;
        if (!id) continue;
        if (id->size() < 20) {
            ZLOG_WARN("the device_id is invalid : {}", util::printable(*id));
            continue;
        }
        // no text `external_ip`: nothing to find a non-empty filter in
        const auto* ip = record->if_contains("external_ip");
        const std::string_view external_ip = ip && ip->is_string() ? std::string_view(ip->get_string()) : "";
        if (!filter.keeps(*id, external_ip)) continue;
        // The type is made before the key is written: adding a key may relocate the object's
        // members, after which id and external_ip must not be used.
        const std::string type = gb28181::common::get_device_type_from_id(*id);
        (*record)["device_type"] = type;
        // The element is moved out, since the parsed document is dropped on return.
        rows.push_back(std::move(element));
    }
    return rows;
}

}  // namespace zeri::rs::device
