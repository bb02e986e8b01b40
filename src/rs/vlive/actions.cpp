// The broadcast routes that only relay a change: one row each.
#include "rs/vlive/handlers.h"
#include "rs/vlive/relay.h"

namespace zeri::rs::vlive {

namespace {

constexpr std::string_view kDuplicated = "duplicated resource";
constexpr std::string_view kNoChannel = "the broadcast channel is not exist";

constexpr VplanRoute kAddPlan{
    .method = net::POST, .path = "v1/cs/vplan/add", .body = Body::plan_add,
    .ok = "add virtual live broadcast plan success", .failed = "add virtual live broadcast plan failed,internal error",
    .peer_message = true, .log_target = "zeri::rs::vlive::add"};
constexpr VplanRoute kEditPlan{
    .method = net::PUT, .path = "v1/cs/vplan/channel/{channel_id}/plan/{plan_id}/edit", .body = Body::plan_edit,
    .ok = "edit broadcast plan success", .failed = "edit broadcast plan failed,internal error",
    .kept = {{{404, "the broadcast plan is not exist"}}}, .peer_message = true, .log_target = "zeri::rs::vlive::edit"};
constexpr VplanRoute kDeletePlan{
    .method = net::DELETE, .path = "v1/cs/vplan/channel/{channel_id}/plan/{plan_id}",
    .ok = "delete virtual broadcast plan success", .failed = "delete virtual broadcast plan failed,internal error",
    .log_target = "zeri::rs::vlive::delete"};
constexpr VplanRoute kSaveSetting{
    .method = net::POST, .path = "v1/cs/vplan/setting", .body = Body::setting,
    .ok = "save setting of virtual broadcast plan success",
    .failed = "save setting of virtual broadcast plan fail,internal error", .log_target = "zeri::rs::vlive::setting"};
constexpr VplanRoute kAddChannel{
    .method = net::POST, .path = "v1/cs/vplan/channel/add", .body = Body::channel,
    .ok = "add virtual live broadcast channel success", .failed = "add virtual live broadcast channel failed,internal error",
    .kept = {{{409, kDuplicated}}}, .log_target = "zeri::rs::vlive::add_channel"};
constexpr VplanRoute kEditChannel{
    .method = net::PUT, .path = "v1/cs/vplan/channel/{channel_id}/edit", .body = Body::channel,
    .ok = "edit broadcast channel success", .failed = "edit broadcast channel failed,internal error",
    .kept = {{{404, kNoChannel}, {409, kDuplicated}}}, .log_target = "zeri::rs::vlive::edit_channel"};
constexpr VplanRoute kDeleteChannel{
    .method = net::DELETE, .path = "v1/cs/vplan/channel/{channel_id}",
    .ok = "delete virtual broadcast channel success", .failed = "delete virtual broadcast channel failed,internal error",
    .log_target = "zeri::rs::vlive::delete_channel"};
constexpr VplanRoute kStartChannel{
    .method = net::PUT, .path = "v1/cs/vplan/channel/{channel_id}/start",
    .ok = "start broadcast channel success", .failed = "start broadcast channel failed,internal error",
    .kept = {{{404, kNoChannel}}}, .log_target = "zeri::rs::vlive::start_channel"};
constexpr VplanRoute kStopChannel{
    .method = net::PUT, .path = "v1/cs/vplan/channel/{channel_id}/stop",
    .ok = "stop broadcast channel success", .failed = "stop broadcast channel failed,internal error",
    .kept = {{{404, kNoChannel}}}, .log_target = "zeri::rs::vlive::stop_channel"};

}  // namespace

net::Task<net::Response> add_vplan(net::Request& req) { co_return co_await relay_vplan(req, kAddPlan); }
net::Task<net::Response> edit_plan(net::Request& req) { co_return co_await relay_vplan(req, kEditPlan); }
net::Task<net::Response> delete_plan(net::Request& req) { co_return co_await relay_vplan(req, kDeletePlan); }
net::Task<net::Response> save_setting(net::Request& req) { co_return co_await relay_vplan(req, kSaveSetting); }
net::Task<net::Response> add_channel(net::Request& req) { co_return co_await relay_vplan(req, kAddChannel); }
net::Task<net::Response> edit_channel(net::Request& req) { co_return co_await relay_vplan(req, kEditChannel); }
net::Task<net::Response> delete_channel(net::Request& req) { co_return co_await relay_vplan(req, kDeleteChannel); }
net::Task<net::Response> start_channel(net::Request& req) { co_return co_await relay_vplan(req, kStartChannel); }
net::Task<net::Response> stop_channel(net::Request& req) { co_return co_await relay_vplan(req, kStopChannel); }

}  // namespace zeri::rs::vlive
