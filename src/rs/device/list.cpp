/*
 * Answers two GET requests with lists of GB28181 devices, one read from the device file on disk,
 * the other taken from the gateway's devices in memory. Both first turn the query into the same
 * kind of filter and return its error response at once when the query cannot be read. The file
 * list checks that the file is there before reading it, so a missing file gives 404 and a failed
 * read 500.
 */
#include <sys/stat.h>

#include "gb28181/gateway.h"
#include "logger/log.h"
#include "net/extract.h"
#include "rs/device/file_rows.h"
#include "rs/device/handlers.h"
#include "util/files.h"
#include "util/utf8.h"

ZLOG_FILE_TARGET()

namespace zeri::rs::device {

namespace {

// Relative, so it is looked up from the process's working directory.
constexpr const char* kDeviceFile = "device/gbdevice.txt";

// An absent parameter becomes an empty string, so leaving it out and sending it empty give the
// same filter.
std::expected<DeviceFilter, net::Response> device_filter(const net::Request& req) {
    auto query = net::query_record<DeviceQuery>(req);
    if (!query) return std::unexpected(std::move(query.error()));
    return DeviceFilter{query->device_id.value_or(""), query->device_ip.value_or("")};
}

}  // namespace

net::Task<net::Response> get_local_device_list(net::Request& req) {
    auto filter = device_filter(req);
    if (!filter) co_return std::move(filter.error());

    struct stat meta{};
    if (::stat(kDeviceFile, &meta) != 0) {
        ZLOG_WARN("prepare to load gb28181 device,but the device config file isn't exist at all! {}", kDeviceFile);
        co_return net::reply_message(404, "the device is not exist");
    }
    auto text = util::read_file_text(kDeviceFile);
    // Text that is not valid UTF-8 is refused as a whole, since its rows would end up in a JSON
    // reply.
    if (!text || !util::is_valid_utf8(*text)) {
        ZLOG_WARN("prepare to load gb28181 device,meet error when try to read the device config file !");
        co_return net::reply_message(500, "internal error!");
    }
    co_return net::reply_list(local_device_rows(*text, *filter));
}

net::Task<net::Response> get_mem_device_list(net::Request& req) {
    auto filter = device_filter(req);
    if (!filter) co_return std::move(filter.error());
    // One copy taken under the registry's lock: the rows are one view of it.
    boost::json::array rows;
    // The device_ip filter is compared with the device's external address.
    for (const auto& device : gb28181::devices())
        if (filter->keeps(device.device_id, device.external_ip)) rows.push_back(gb28181::common::device_to_json(device));
    co_return net::reply_list(rows);
}

}  // namespace zeri::rs::device
