// The rows of the device file list: the gateway's saved registry read back, filtered, and given
// the type name of each identifier. Pure: text in, rows out.
#pragma once
#include <boost/json.hpp>
#include <string>
#include <string_view>

namespace zeri::rs::device {

// The two filters of both device lists; an empty text filters nothing.
struct DeviceFilter {
    std::string device_id;  // contained in the identifier
    std::string device_ip;  // contained in `external_ip`
    bool keeps(std::string_view id, std::string_view external_ip) const;
};

// The records of the file's content in file order: an empty content, or one that is no JSON
// array, holds none; an element that is no object with a text `device_id` is skipped; one whose
// id is shorter than 20 bytes is skipped with a warning. `device_type` is set to the name derived
// from the id, in its place (appended when absent); every other key stays as stored.
boost::json::array local_device_rows(std::string_view content, const DeviceFilter& filter);

}  // namespace zeri::rs::device
