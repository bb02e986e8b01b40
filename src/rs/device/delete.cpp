#include "gb28181/gateway.h"
#include "logger/log.h"
#include "rs/device/common.h"
#include "rs/device/handlers.h"
#include "util/printable.h"

ZLOG_FILE_TARGET()

namespace zeri::rs::device {

// The record only: the device's channels, invitations and receivers stay, and the registry file
// follows at the gateway's next save.
net::Task<net::Response> delete_device(net::Request& req) {
    const std::string device_id = id_param(req, "device_id");
    const bool removed = gb28181::erase_device(device_id);
    if (!removed) {
        ZLOG_WARN("delete device fail,device_id : {}", util::printable(device_id));
        co_return net::reply_message(404, "can not find the device");
    }
    ZLOG_INFO("delete device success : {}", device_id);
    co_return net::reply_message(200, "delete device success");
}

}  // namespace zeri::rs::device
