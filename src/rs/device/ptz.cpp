/*
 * Sends one PTZ command to a channel of a GB28181 device. The checks run from path to body: both
 * ids, then a text `cmd` in the JSON, then its word against the table, and only then is the
 * gateway called. A bad id gives 404, a missing `cmd` or an unknown word 400, and a gateway
 * failure is turned into a reply by failure_reply.
 */
#include <array>

#include "core/json.h"
#include "gb28181/gateway.h"
#include "logger/log.h"
#include "net/extract.h"
#include "rs/device/common.h"
#include "rs/device/handlers.h"
#include "util/text.h"

ZLOG_FILE_TARGET()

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
    // A body that does not parse, is not an object or has no text `cmd` ends as a null pointer, so
    // the one check below answers all three cases.
    const auto* obj = body ? body->if_object() : nullptr;
    const auto* cmd_value = obj ? obj->if_contains("cmd") : nullptr;
    const auto* cmd = cmd_value ? cmd_value->if_string() : nullptr;
    if (!cmd) co_return net::reply_message(400, "invalid request!");
    const util::UpperCased upper(*cmd);
    std::string_view word;
    // The table's own spelling goes to the gateway: "zoomin" is sent as ZOOMIN, while "stop"
    // matches nothing and leaves word empty.
    for (auto w : kPtzWords)
        if (upper.is(w)) {
            word = w;
            break;
        }
    if (word.empty()) co_return net::reply_message(400, "invalid parameter!");

    if (auto sent = gb28181::send_ptz(device_id, channel_id, word); !sent) {
        co_return failure_reply(
            sent.error(),
            {.failed = kPtzFailed, .build_lead = "meet exception", .send_lead = "meet exception when send ptz command"},
            kLogTarget);
    }
    ZLOG_INFO("success send ptz command,device_id = {} and channel_id = {}", device_id, channel_id);
    co_return net::reply_message(200, "send ptz command success!");
}

}  // namespace zeri::rs::device
