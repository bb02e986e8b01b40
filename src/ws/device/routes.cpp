/*
 * Declares the console's device and channel routes, mostly as data. The actions are rows of a
 * constant table holding method, pattern, reply texts and body check, which ws::entries turns into
 * router entries. The two lists are added after them with handler functions of their own. A new
 * action that only passes a request on needs a row here and no handler.
 */
#include "ws/device/routes.h"

#include "ws/channel/list.h"
#include "ws/device/list.h"
#include "ws/body_checks.h"
#include "ws/relay_rows.h"

namespace zeri::ws::device {

namespace {

// The message is what the client reads when the check fails. The table is a template argument of
// ws::check_table, so it must stay a constant with static storage.
constexpr Need kRenameNeeds[] = {{"", "device_name", Type::Text, "the property device_name is missing"}};
constexpr Need kPtzNeeds[] = {{"", "cmd", Type::NonEmptyText, ""}};  // "" is "invalid request!"

// Rows that name no `body` leave that setting at Route's default; only edit and ptz check one. The
// last three rows act on channels and log under zeri::ws::channel, although they are declared
// here.
const Route kRows[] = {
    {.method = net::DELETE,
     .pattern = "/v1/gb28181/devices/{device_id}",
     .ok_body = relay::OkBody::Skipped,
     .texts = {.ok = "delete device success", .failed = "delete device failed,internal error",
               .not_found = "the device is not exist"},
     .log_target = "zeri::ws::device::delete"},
    {.method = net::PUT,
     .pattern = "/v1/gb28181/devices/{device_id}",
     .ok_body = relay::OkBody::Skipped,
     .texts = {.ok = "edit device success", .failed = "edit device failed,internal error",
               .not_found = "the resources is not exist"},
     .log_target = "zeri::ws::device::edit",
     .body = Body::Checked,
     .check = ws::check_table<kRenameNeeds>,
     .invalid_body = "the request body is invalid!"},
    {.method = net::POST,
     .pattern = "/v1/gb28181/devices/{device_id}/channels/{channel_id}/ptz",
     .ok_body = relay::OkBody::Skipped,
     .texts = {.ok = "send ptz command success", .failed = "send ptz command failed,internal error",
               .not_found = "The device is not exist"},
     .log_target = "zeri::ws::device::ptz",
     .body = Body::Checked,
     .check = ws::check_table<kPtzNeeds>},
    {.method = net::PUT,
     .pattern = "/v1/gb28181/{device_id}/{channel_id}/invite",
     .ok_body = relay::OkBody::Skipped,
     .texts = {.ok = "start invite success!", .failed = "start invite fail,internal error!",
               .not_found = "the app or channel referred is not exist!"},
     .log_target = "zeri::ws::channel::start"},
    {.method = net::PUT,
     .pattern = "/v1/gb28181/devices/{device_id}/{channel_id}/bye",
     .ok_body = relay::OkBody::Skipped,
     .texts = {.ok = "close invite session success!", .failed = "close invite session fail,internal error!",
               .not_found = "the app or channel referred is not exist!"},
     .log_target = "zeri::ws::channel::stop"},
    {.method = net::PUT,
     .pattern = "/v1/gb28181/devices/{device_id}/channels/update",
     .ok_body = relay::OkBody::Skipped,
     .texts = {.ok = "update channel success", .failed = "update channel failed,internal error",
               .not_found = "the device is not exist"},
     .log_target = "zeri::ws::channel::update"},
};

}  // namespace

// The span refers to kRows itself, which lives as long as the program, so a caller may keep it.
std::span<const ws::Route> rows() { return kRows; }

// Each call builds a new vector, so the caller may change or extend its copy freely.
std::vector<net::Route> routes() {
    auto out = ws::entries(kRows);
    out.push_back({net::GET, "/v1/gb28181/devices", get_device_list});
    out.push_back({net::GET, "/v1/apps/{app_name}/gb28181/devices/{device_id}/channels", channel::get_channel_list});
    return out;
}

}  // namespace zeri::ws::device
