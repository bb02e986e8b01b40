// The rows of the broadcast routes that only relay a change.
#pragma once
#include "rs/vlive/relay.h"

namespace zeri::rs::vlive {

inline constexpr std::string_view kDuplicated = "duplicated resource";
inline constexpr std::string_view kNoChannel = "the broadcast channel is not exist";

inline constexpr VplanRoute kAddPlan{
    .method = net::POST, .path = "v1/cs/vplan/add", .body = Body::plan_add,
    .ok = "add virtual live broadcast plan success", .failed = "add virtual live broadcast plan failed,internal error",
    .peer_message = true, .log_target = "zeri::rs::vlive::add"};
inline constexpr VplanRoute kEditPlan{
    .method = net::PUT, .path = "v1/cs/vplan/channel/{channel_id}/plan/{plan_id}/edit", .body = Body::plan_edit,
    .ok = "edit broadcast plan success", .failed = "edit broadcast plan failed,internal error",
    .kept = {{{404, "the broadcast plan is not exist"}}}, .peer_message = true, .log_target = "zeri::rs::vlive::edit"};
inline constexpr VplanRoute kDeletePlan{
    .method = net::DELETE, .path = "v1/cs/vplan/channel/{channel_id}/plan/{plan_id}",
    .ok = "delete virtual broadcast plan success", .failed = "delete virtual broadcast plan failed,internal error",
    .log_target = "zeri::rs::vlive::delete"};
inline constexpr VplanRoute kSaveSetting{
    .method = net::POST, .path = "v1/cs/vplan/setting", .body = Body::setting,
    .ok = "save setting of virtual broadcast plan success",
    .failed = "save setting of virtual broadcast plan fail,internal error", .log_target = "zeri::rs::vlive::setting"};
inline constexpr VplanRoute kAddChannel{
    .method = net::POST, .path = "v1/cs/vplan/channel/add", .body = Body::channel,
    .ok = "add virtual live broadcast channel success", .failed = "add virtual live broadcast channel failed,internal error",
    .kept = {{{409, kDuplicated}}}, .log_target = "zeri::rs::vlive::add_channel"};
inline constexpr VplanRoute kEditChannel{
    .method = net::PUT, .path = "v1/cs/vplan/channel/{channel_id}/edit", .body = Body::channel,
    .ok = "edit broadcast channel success", .failed = "edit broadcast channel failed,internal error",
    .kept = {{{404, kNoChannel}, {409, kDuplicated}}}, .log_target = "zeri::rs::vlive::edit_channel"};
inline constexpr VplanRoute kDeleteChannel{
    .method = net::DELETE, .path = "v1/cs/vplan/channel/{channel_id}",
    .ok = "delete virtual broadcast channel success", .failed = "delete virtual broadcast channel failed,internal error",
    .log_target = "zeri::rs::vlive::delete_channel"};
inline constexpr VplanRoute kStartChannel{
    .method = net::PUT, .path = "v1/cs/vplan/channel/{channel_id}/start",
    .ok = "start broadcast channel success", .failed = "start broadcast channel failed,internal error",
    .kept = {{{404, kNoChannel}}}, .log_target = "zeri::rs::vlive::start_channel"};
inline constexpr VplanRoute kStopChannel{
    .method = net::PUT, .path = "v1/cs/vplan/channel/{channel_id}/stop",
    .ok = "stop broadcast channel success", .failed = "stop broadcast channel failed,internal error",
    .kept = {{{404, kNoChannel}}}, .log_target = "zeri::rs::vlive::stop_channel"};

}  // namespace zeri::rs::vlive
