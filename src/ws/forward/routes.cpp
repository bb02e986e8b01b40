/*
 * Declares the console's forward routes as a table of five action rows plus one handler for the
 * list. The add and edit rows each name a small adapter that matches the row's `rebuild` signature
 * and passes the work to rebuild_forward(). The adapters differ only in where the forward's name
 * comes from. Delete, start and stop rebuild no body, as the path alone names their forward.
 */
#include "ws/forward/routes.h"

#include "net/url.h"
#include "ws/body_checks.h"
#include "ws/relay_rows.h"
#include "ws/forward/list.h"

namespace zeri::ws::forward {

namespace {

// The null name marks an add: there is no forward in the path, so the name has to come from the
// body.
std::expected<boost::json::value, std::string_view> rebuild_added(const boost::json::value& body,
                                                                   const net::Request&) {
    return rebuild_forward(body, nullptr);
}

// The path value is decoded because it goes into JSON as plain text: "cam%201" in the path becomes
// the name "cam 1". The pointer refers to a local and is valid only during the call.
std::expected<boost::json::value, std::string_view> rebuild_changed(const boost::json::value& body,
                                                                    const net::Request& req) {
    const std::string name = net::percent_decode(req.param("forward_name"));
    return rebuild_forward(body, &name);
}

// Only the add row has a text for a conflict, as it is the one that brings in a new name.
const Route kRows[] = {
    {.method = net::POST,
     .pattern = "/v1/apps/{app_name}/forward",
     .ok_body = relay::OkBody::Skipped,
     .texts = {.ok = "add forward success", .failed = "add forward failed,internal error",
               .not_found = "the app is not exist", .conflict = "duplicated forward name!"},
     .log_target = "zeri::ws::forward::add",
     .body = Body::Rebuilt,
     .invalid_body = "the request body is invalid!",
     .rebuild = rebuild_added},
    {.method = net::PUT,
     .pattern = "/v1/apps/{app_name}/forwards/{forward_name}",
     .ok_body = relay::OkBody::Skipped,
     .texts = {.ok = "edit forward success", .failed = "edit forward failed,internal error",
               .not_found = "the app or forward is not exist"},
     .log_target = "zeri::ws::forward::edit",
     .body = Body::Rebuilt,
     .invalid_body = "the request body is invalid!",
     .rebuild = rebuild_changed},
    {.method = net::DELETE,
     .pattern = "/v1/apps/{app_name}/forwards/{forward_name}",
     .ok_body = relay::OkBody::Skipped,
     .texts = {.ok = "delete forward success", .failed = "delete forward failed,internal error",
               .not_found = "the forward is not exist"},
     .log_target = "zeri::ws::forward::delete"},
    {.method = net::PUT,
     .pattern = "/v1/apps/{app_name}/forwards/{forward_name}/start",
     .ok_body = relay::OkBody::Skipped,
     .texts = {.ok = "start forward success", .failed = "start forward failed,internal error",
               .not_found = "the forward is not exist"},
     .log_target = "zeri::ws::forward::start"},
    {.method = net::PUT,
     .pattern = "/v1/apps/{app_name}/forwards/{forward_name}/stop",
     .ok_body = relay::OkBody::Skipped,
     .texts = {.ok = "stop forward success", .failed = "stop forward failed,internal error",
               .not_found = "the forward is not exist"},
     .log_target = "zeri::ws::forward::stop"},
};

}  // namespace

// The list is added by hand because it joins two REST replies, which a single row cannot express.
std::vector<net::Route> routes() {
    auto out = ws::entries(kRows);
    out.push_back({net::GET, "/v1/apps/{app_name}/forwards", get_forward_list});
    return out;
}

}  // namespace zeri::ws::forward
