// The rows of the broadcast routes that only relay a change.
#pragma once
#include "rs/vlive/relay.h"

namespace zeri::rs::vlive {

// The conflict text of the two rows that store a channel document, kAddChannel and kEditChannel.
inline constexpr std::string_view kDuplicated = "duplicated resource";
// plan_list_reply spells out the same words itself, so a change here needs one there.
inline constexpr std::string_view kNoChannel = "the broadcast channel is not exist";
// Must stay equal to what not_json_refusal gives for plan and channel bodies, or the same bad body
// would be refused in two ways.
inline constexpr std::string_view kBodyInvalid = "the request body is invalid!";

// The path holds no id, so the channel is named in the body and plan_add insists on `channel_id`.
// Only this row and kEditPlan set peer_words; the others leave its default.
inline constexpr VplanRoute kAddPlan{
    .method = net::POST, .path = "v1/cs/vplan/add",
    .texts = {.ok = "add virtual live broadcast plan success", .failed = "add virtual live broadcast plan failed,internal error"},
    .log_target = "zeri::rs::vlive::add", .body = relay::Body::Checked, .check = check_as<Body::plan_add>,
    .invalid_body = kBodyInvalid, .peer_words = relay::PeerWords::Passed};
// Both ids come from the path, which is why plan_edit does not ask for `channel_id` in the body.
inline constexpr VplanRoute kEditPlan{
    .method = net::PUT, .path = "v1/cs/vplan/channel/{channel_id}/plan/{plan_id}/edit",
    .texts = {.ok = "edit broadcast plan success", .failed = "edit broadcast plan failed,internal error",
              .not_found = "the broadcast plan is not exist"},
    .log_target = "zeri::rs::vlive::edit", .body = relay::Body::Checked, .check = check_as<Body::plan_edit>,
    .invalid_body = kBodyInvalid, .peer_words = relay::PeerWords::Passed};
// No body handling is named, and no text for a missing plan, unlike the edit row.
inline constexpr VplanRoute kDeletePlan{
    .method = net::DELETE, .path = "v1/cs/vplan/channel/{channel_id}/plan/{plan_id}",
    .texts = {.ok = "delete virtual broadcast plan success", .failed = "delete virtual broadcast plan failed,internal error"},
    .log_target = "zeri::rs::vlive::delete"};
// Of the rows that check a body, this is the one with a different invalid_body text. The check
// wants `path` to be a text.
inline constexpr VplanRoute kSaveSetting{
    .method = net::POST, .path = "v1/cs/vplan/setting",
    .texts = {.ok = "save setting of virtual broadcast plan success",
              .failed = "save setting of virtual broadcast plan fail,internal error"},
    .log_target = "zeri::rs::vlive::setting", .body = relay::Body::Checked, .check = check_as<Body::setting>,
    .invalid_body = relay::kInvalidRequest};
// A conflict has its own text here; no other kept status does.
inline constexpr VplanRoute kAddChannel{
    .method = net::POST, .path = "v1/cs/vplan/channel/add",
    .texts = {.ok = "add virtual live broadcast channel success",
              .failed = "add virtual live broadcast channel failed,internal error", .conflict = kDuplicated},
    .log_target = "zeri::rs::vlive::add_channel", .body = relay::Body::Checked, .check = check_as<Body::channel>,
    .invalid_body = kBodyInvalid};
// Checks the document exactly as kAddChannel does, so an edit must send all three names again, not
// just the changed one.
inline constexpr VplanRoute kEditChannel{
    .method = net::PUT, .path = "v1/cs/vplan/channel/{channel_id}/edit",
    .texts = {.ok = "edit broadcast channel success", .failed = "edit broadcast channel failed,internal error",
              .not_found = kNoChannel, .conflict = kDuplicated},
    .log_target = "zeri::rs::vlive::edit_channel", .body = relay::Body::Checked, .check = check_as<Body::channel>,
    .invalid_body = kBodyInvalid};
// Has texts for success and failure only, like kDeletePlan.
inline constexpr VplanRoute kDeleteChannel{
    .method = net::DELETE, .path = "v1/cs/vplan/channel/{channel_id}",
    .texts = {.ok = "delete virtual broadcast channel success",
              .failed = "delete virtual broadcast channel failed,internal error"},
    .log_target = "zeri::rs::vlive::delete_channel"};
// Start and stop differ in path, texts and log target only. The target is written out in each row
// because the handlers that use the rows declare none.
inline constexpr VplanRoute kStartChannel{
    .method = net::PUT, .path = "v1/cs/vplan/channel/{channel_id}/start",
    .texts = {.ok = "start broadcast channel success", .failed = "start broadcast channel failed,internal error",
              .not_found = kNoChannel},
    .log_target = "zeri::rs::vlive::start_channel"};
inline constexpr VplanRoute kStopChannel{
    .method = net::PUT, .path = "v1/cs/vplan/channel/{channel_id}/stop",
    .texts = {.ok = "stop broadcast channel success", .failed = "stop broadcast channel failed,internal error",
              .not_found = kNoChannel},
    .log_target = "zeri::rs::vlive::stop_channel"};

}  // namespace zeri::rs::vlive
