#include <array>

#include "core/json.h"
#include "gb28181/common/ids.h"
#include "gb28181/down/device_control.h"
#include "gb28181/down/udp_sender.h"
#include "logger/log.h"
#include "net/extract.h"
#include "rs/device/common.h"
#include "rs/device/handlers.h"
#include "util/text.h"

ZLOG_TARGET("zeri::rs::device::ptz")

namespace zeri::rs::device {

namespace {

constexpr std::string_view kPtzFailed = "send ptz command fail";

// The words a caller may send, in the order they are compared; STOP is the gateway's own.
constexpr std::array<std::string_view, 6> kPtzWords{"UP", "DOWN", "LEFT", "RIGHT", "ZOOMIN", "ZOOMOUT"};

}  // namespace

net::Task<net::Response> send_ptz(net::Request& req) {
    const std::string device_id = id_param(req, "device_id");
    const std::string channel_id = id_param(req, "channel_id");
    // Both ids go into the MESSAGE: nothing but 20 digits may.
    if (!gb28181::common::is_gb_id(device_id) || !gb28181::common::is_gb_id(channel_id))
        co_return net::reply_message(404, "can not find this device id");

    auto text = net::text_body(req);
    if (!text) co_return std::move(text.error());
    auto body = json::parse(*text);
    const auto* obj = body ? body->if_object() : nullptr;
    const auto* cmd_value = obj ? obj->if_contains("cmd") : nullptr;
    const auto* cmd = cmd_value ? cmd_value->if_string() : nullptr;
    if (!cmd) co_return net::reply_message(400, "invalid request!");
    const util::UpperCased upper(*cmd);
    std::string_view word;
    for (auto w : kPtzWords)
        if (upper.is(w)) {
            word = w;
            break;
        }
    if (word.empty()) co_return net::reply_message(400, "invalid parameter!");

    const auto g = gb28181::down::gateway_settings();
    if (!g) co_return net::reply_message(500, kPtzFailed);
    // The device first: a MESSAGE built for nobody would leave its record behind.
    const auto target = device_address(device_id);
    if (!target) co_return net::reply_message(404, "the device is not exist");
    auto message = gb28181::down::make_ptz_message(g->sip_host, g->sip_port, channel_id, device_id.substr(0, 10),
                                                   g->server_id, g->domain_id, channel_id, word);
    if (!message) {
        ZLOG_WARN("meet exception : {}", message.error());
        co_return net::reply_message(500, kPtzFailed);
    }
    // A command that did not leave is forgotten by the sender.
    if (auto sent = gb28181::down::send_ptz(*message, *target, g->local_text, g->is_debug); !sent) {
        ZLOG_WARN("meet exception when send ptz command : {}", sent.error());
        co_return net::reply_message(500, kPtzFailed);
    }
    ZLOG_INFO("success send ptz command,device_id = {} and channel_id = {}", device_id, channel_id);
    co_return net::reply_message(200, "send ptz command success!");
}

}  // namespace zeri::rs::device
