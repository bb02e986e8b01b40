/*
 * Describes the source actions as data and turns them into router entries. Actions on one source,
 * and the two reads, are rows of kRows that ws::entries makes into routes; the delete and start
 * batches are separate constants, since one console request there becomes many REST requests. Add
 * and edit bodies are checked against the need tables, and the properties read passes its answer
 * through property_reply. The batch constants need static storage because their router entries
 * keep a pointer to them.
 */
#include "ws/source/routes.h"

#include "net/url.h"
#include "ws/body_checks.h"
#include "ws/stream/batch.h"

namespace zeri::ws::source {

namespace {

// source_url has two rows so that a missing value and an empty text get different messages; the
// looser Text row stands first because an absent value fails both.
constexpr Need kAddNeeds[] = {
    {"", "source_name", Type::Text, "the property source_name is missing"},
    {"", "source_url", Type::Text, "the property source_url is missing"},
    {"", "source_url", Type::NonEmptyText, "the property source_url is invalid"},
};
// The name of an edited source comes from the path, so the body owes the url alone.
constexpr Need kEditNeeds[] = {
    {"", "source_url", Type::Text, "the property source_url is missing"},
    {"", "source_url", Type::NonEmptyText, "the property source_url is invalid"},
};

const Route kRows[] = {
    {.method = net::POST,
     .pattern = "/v1/apps/{app_name}/source",
     .ok_body = relay::OkBody::Skipped,
     .texts = {.ok = "add source success", .failed = "add source failed,internal error",
               .not_found = "the app is not exist", .conflict = "duplicated source name!"},
     .log_target = "zeri::ws::source::add",
     .body = Body::Checked,
     .check = ws::check_table<kAddNeeds>,
     .invalid_body = "the request body is invalid!"},
    {.method = net::PUT,
     .pattern = "/v1/apps/{app_name}/sources/{source_name}",
     .ok_body = relay::OkBody::Skipped,
     .texts = {.ok = "edit source success", .failed = "edit source failed,internal error",
               .not_found = "the app is not exist"},
     .log_target = "zeri::ws::source::edit",
     .body = Body::Checked,
     .check = ws::check_table<kEditNeeds>,
     .invalid_body = "the request body is invalid!"},
    {.method = net::DELETE,
     .pattern = "/v1/apps/{app_name}/sources/{source_name}",
     .ok_body = relay::OkBody::Skipped,
     .texts = {.ok = "delete source success", .failed = "delete source failed,internal error",
               .not_found = "the source is not exist"},
     .log_target = "zeri::ws::source::delete"},
    {.pattern = "/v1/apps/{app_name}/sources",
     .kind = Kind::List,
     .texts = {.not_json = "get source list failed", .failed = "get source list failed,internal error",
               .not_found = "the app is not exist"},
     .log_target = "zeri::ws::source::list",
     .not_json = relay::NotJson::InCode},
    {.pattern = "/v1/apps/{app_name}/sources/{source_name}/properties",
     .kind = Kind::Own,
     .texts = {.not_json = "get source properties failed", .failed = "get source properties failed,internal error",
               .not_found = "the source referred is not exist"},
     .log_target = "zeri::ws::source::get_source_property",
     .shape = property_reply},
    {.method = net::POST,
     .pattern = "/v1/apps/{app_name}/sources/{source_name}/properties",
     .ok_body = relay::OkBody::Skipped,
     .texts = {.ok = "set properties success", .failed = "set properties failed,internal error",
               .not_found = "the source referred is not exist"},
     .log_target = "zeri::ws::source::set_source_property",
     .body = Body::Checked},
    {.method = net::PUT,
     .pattern = "/v1/apps/{app_name}/sources/{source_name}/start",
     .ok_body = relay::OkBody::Skipped,
     .texts = {.ok = "start source success!", .failed = "start source fail,internal error!",
               .not_found = "the app or source referred is not exist!"},
     .log_target = "zeri::ws::source::start"},
};

// A REST path is template, encoded name, suffix: for app `live` and the body ["a","b"] this sends
// DELETE v1/apps/live/sources/a, then the same for b.
constexpr stream::Batch kDeleteBatch{net::DELETE, "v1/apps/{app_name}/sources/", "",
                                     "send delete source request success", "zeri::ws::source::batch_delete"};
// The suffix follows the name, so `cam1` ends in sources/cam1/start.
constexpr stream::Batch kStartBatch{net::PUT, "v1/apps/{app_name}/sources/", "/start",
                                    "send start source request success!", "zeri::ws::source::batch_start"};

}  // namespace

// Works on its own copy of the body and edits it in place. A null body counts as an empty
// document, so the reply then holds nothing but source_name.
net::Response property_reply(boost::json::value body, const net::Request& req, const ws::Texts& texts) {
    if (body.is_null()) body = boost::json::object();
    auto* doc = body.if_object();
    // the REST server always sends an object here; anything else is no property document
    if (!doc) return net::reply_message(500, texts.not_json);
    // operator[] adds a null member when `data` is absent, so absent and null both become an empty
    // object below; an array or a text is refused.
    auto& data = (*doc)["data"];
    if (data.is_null()) data = boost::json::object();
    if (!data.is_object()) return net::reply_message(500, texts.not_json);
    // Overwrites a source_name the server may have sent. The path carries the name
    // percent-encoded, so `cam%201` is shown as `cam 1`.
    data.get_object().insert_or_assign("source_name",
                                       boost::json::string(net::percent_decode(req.param("source_name"))));
    return net::reply_data(data);
}

// The batch paths cannot be mistaken for a row's: sources/start/batch ends in `batch` where the
// PUT row for a start ends in `start`, and the batch DELETE has no name segment.
std::vector<net::Route> routes() {
    auto out = ws::entries(kRows);
    out.push_back(stream::batch_route(net::DELETE, "/v1/apps/{app_name}/sources", kDeleteBatch));
    out.push_back(stream::batch_route(net::PUT, "/v1/apps/{app_name}/sources/start/batch", kStartBatch));
    return out;
}

}  // namespace zeri::ws::source
