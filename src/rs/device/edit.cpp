/*
 * Renames a registered device from a JSON body. The body is judged before the device is looked up,
 * so a bad body for an unknown device answers 400, not 404.
 */
#include "core/json.h"
#include "gb28181/gateway.h"
#include "logger/log.h"
#include "net/extract.h"
#include "rs/device/common.h"
#include "rs/device/handlers.h"

ZLOG_FILE_TARGET()

namespace zeri::rs::device {

net::Task<net::Response> edit_device(net::Request& req) {
    auto text = net::text_body(req);
    if (!text) co_return std::move(text.error());
    auto body = json::parse(*text);
    if (!body) co_return net::reply_message(400, "invalid request!");
    // Each step passes null on, so a body that is no object, a missing key and a value that is no
    // string all end in the one 400 below.
    const auto* obj = body->if_object();
    const auto* name_value = obj ? obj->if_contains("device_name") : nullptr;
    const auto* name = name_value ? name_value->if_string() : nullptr;
    if (!name) co_return net::reply_message(400, "invalid request, the device_name is missing!");

    const std::string device_id = id_param(req, "device_id");
    if (!gb28181::rename_device(device_id, std::string(*name)))
        co_return net::reply_message(404, "can not find the device");
    co_return net::reply_message(200, "edit device success");
}

}  // namespace zeri::rs::device
