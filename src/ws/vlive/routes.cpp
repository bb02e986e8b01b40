/*
 * Declares the virtual broadcast plan and channel routes and checks their bodies before they are
 * relayed. Each route is a row of kRows, which routes() turns into router entries and rows()
 * exposes as data. Simple bodies are checked against need tables; plans have their own functions,
 * because lengths, optional members and file names do not fit such a table. Those functions return
 * the text of the first failed check, or nullopt when the body may go on.
 */
#include "ws/vlive/routes.h"

#include "ws/body_checks.h"
#include "ws/relay_rows.h"

namespace zeri::ws::vlive {

namespace {

// A plan's dates and times: the configuration server reads YYYY-MM-DD and HH:MM; here only their
// lengths are checked. End date and time are optional: absent, null or another type pass.
bool text_of_length(const boost::json::value* v, std::size_t n) { return v && v->is_string() && v->get_string().size() == n; }
// An empty text passes too, as an end left open. For a length of 10, `2030-01-02` passes and
// `2030-1-2`, with 8 characters, does not.
bool empty_or_length(const boost::json::value* v, std::size_t n) {
    return !v || !v->is_string() || v->get_string().empty() || v->get_string().size() == n;
}

// One file name of a plan: a text naming one entry of the plan's directory ("" left to the
// configuration server, which refuses a file that does not exist).
bool is_component(const boost::json::value& v) {
    // Tested first, since get_string needs a value that holds a text.
    if (!v.is_string()) return false;
    const std::string_view name = v.get_string();
    // Without a slash the name cannot lead into another directory, and `.` and `..` are the two
    // slash-free names that would still leave the plan's files. A NUL is refused because C file
    // calls stop reading there: they would open a shorter name than the one checked.
    return name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// Used for both new and edited plans. The checks run from the start date to the file names, so a
// body with several mistakes is answered with the first one in that order.
std::optional<std::string_view> check_plan_times(const boost::json::value& body) {
    // Gives a pointer into the body, null for an absent member, which the helpers accept; the body
    // must outlive it.
    auto member = [&](std::string_view key) { return ws::find(body, "", key); };
    // Size is the whole test, so `2030/01/02` also passes here and is left to the configuration
    // server.
    if (!text_of_length(member("start_date"), 10)) return "the property 'start_date' is missing or invalid";
    if (!text_of_length(member("start_time"), 5)) return "the property 'start_time' is missing or invalid";
    // The looser helper makes the end optional, while the start above must be there with its exact
    // length.
    if (!empty_or_length(member("end_date"), 10)) return "the property 'end_date' is invalid";
    if (!empty_or_length(member("end_time"), 5)) return "the property 'end_time' is invalid";
    // Two tests of one member, for two messages: an absent or empty directory is `missing`, a
    // relative one such as `media/a` is `invalid`. In the other order an empty text would be
    // called invalid.
    if (!ws::has_type(member("file_dir"), Type::NonEmptyText)) return "the property file_dir is missing";
    // the publisher opens file_dir/file_name: keep both where the plan says
    if (!ws::has_type(member("file_dir"), Type::AbsolutePath)) return "the property file_dir is invalid";
    // An empty array counts as missing, because a plan needs at least one file.
    const auto* files = member("file_name");
    if (!files || !files->is_array() || files->get_array().empty()) return "the property file_name is missing";
    // One bad name refuses the whole plan; the good ones are not sent on without it.
    for (const auto& f : files->get_array())
        if (!is_component(f)) return "the property file_name is invalid";
    return std::nullopt;
}

// A new plan names its channel in the body, as its path has no {channel_id}; the edit path has
// one, so that row uses check_plan_times directly. The channel is checked first and its message
// wins over those about times.
std::optional<std::string_view> check_new_plan(const boost::json::value& body) {
    if (!ws::has_type(ws::find(body, "", "channel_id"), Type::NonEmptyText))
        return "the property 'channel_id' is missing or invalid";
    return check_plan_times(body);
}

// Type::Text rather than NonEmptyText, so an empty path can be saved.
constexpr Need kSettingNeeds[] = {{"", "path", Type::Text, "the property 'path' is missing"}};
// Shared by channel add and edit, so an edit must send the three members again even if one alone
// changes.
constexpr Need kChannelNeeds[] = {
    {"", "channel_name", Type::NonEmptyText, "the property channel_name is missing"},
    {"", "app_name", Type::NonEmptyText, "the property app_name is missing"},
    {"", "stream_name", Type::NonEmptyText, "the property stream_name is missing"},
};
// Shared by channel start and stop. An empty text passes here, unlike in kChannelNeeds.
constexpr Need kChannelRefNeeds[] = {
    {"", "app_name", Type::Text, "the property 'app_name' is missing"},
    {"", "stream_name", Type::Text, "the property 'stream_name' is missing"},
};

// One wording for the rows that set invalid_body; the row that saves the setting leaves it unset.
constexpr std::string_view kBodyInvalid = "the request body is invalid!";

// Method and pattern together pick a row: GET channel/list and DELETE channel/{channel_id} have
// the same shape and are told apart by the method, so a GET added for channel/{channel_id} would
// overlap with the list. Adding and editing a plan are the two rows with PeerWords::Passed; theirs
// are the bodies whose dates and files the configuration server still has to judge.
const Route kRows[] = {
    // ---- plans
    {.pattern = "/v1/vplan/list/{channel_id}",
     .kind = Kind::List,
     .texts = {.not_json = "get virtual broadcast plan list failed",
               .failed = "get virtual broadcast plan list failed,internal error",
               .not_found = "the broadcast channel is not exist"},
     .log_target = "zeri::ws::vlive::list",
     .not_json = relay::NotJson::InCode},
    {.method = net::POST,
     .pattern = "/v1/vplan/add",
     .ok_body = relay::OkBody::Skipped,
     .texts = {.ok = "add virtual live broadcast plan success",
               .failed = "add virtual live broadcast plan failed,internal error"},
     .log_target = "zeri::ws::vlive::add",
     .body = Body::Checked,
     .check = check_new_plan,
     .invalid_body = kBodyInvalid,
     .peer_words = relay::PeerWords::Passed},
    {.method = net::PUT,
     .pattern = "/v1/vplan/channel/{channel_id}/plan/{plan_id}/edit",
     .ok_body = relay::OkBody::Skipped,
     .texts = {.ok = "edit broadcast plan success", .failed = "edit broadcast plan failed,internal error",
               .not_found = "the broadcast plan is not exist"},
     .log_target = "zeri::ws::vlive::edit",
     .body = Body::Checked,
     .check = check_plan_times,
     .invalid_body = kBodyInvalid,
     .peer_words = relay::PeerWords::Passed},
    {.method = net::DELETE,
     .pattern = "/v1/vplan/channel/{channel_id}/plan/{plan_id}",
     .ok_body = relay::OkBody::Skipped,
     .texts = {.ok = "delete virtual broadcast plan success",
               .failed = "delete virtual broadcast plan failed,internal error"},
     .log_target = "zeri::ws::vlive::delete"},
    {.pattern = "/v1/vplan/setting",
     .kind = Kind::Data,
     .texts = {.not_json = "get setting of virtual broadcast plan failed",
               .failed = "get setting of virtual broadcast plan failed,internal error"},
     .log_target = "zeri::ws::vlive::setting"},
    {.method = net::POST,
     .pattern = "/v1/vplan/setting",
     .ok_body = relay::OkBody::Skipped,
     .texts = {.ok = "save setting of virtual broadcast plan success",
               .failed = "save setting of virtual broadcast plan fail,internal error"},
     .log_target = "zeri::ws::vlive::setting",
     .body = Body::Checked,
     .check = ws::check_table<kSettingNeeds>},
    // ---- channels
    {.pattern = "/v1/vplan/channel/list",
     .kind = Kind::List,
     .texts = {.not_json = "get virtual broadcast plan list failed",
               .failed = "get virtual broadcast plan list failed,internal error"},
     .log_target = "zeri::ws::vlive::channel_list",
     .not_json = relay::NotJson::InCode},
    {.method = net::POST,
     .pattern = "/v1/vplan/channel/add",
     .ok_body = relay::OkBody::Skipped,
     .texts = {.ok = "add virtual live broadcast channel success",
               .failed = "add virtual live broadcast channel failed,internal error",
               .conflict = "duplicated resource"},
     .log_target = "zeri::ws::vlive::add_channel",
     .body = Body::Checked,
     .check = ws::check_table<kChannelNeeds>,
     .invalid_body = kBodyInvalid},
    {.method = net::DELETE,
     .pattern = "/v1/vplan/channel/{channel_id}",
     .ok_body = relay::OkBody::Skipped,
     .texts = {.ok = "delete virtual broadcast channel success",
               .failed = "delete virtual broadcast channel failed,internal error"},
     .log_target = "zeri::ws::vlive::delete_channel"},
    {.method = net::PUT,
     .pattern = "/v1/vplan/channel/{channel_id}/edit",
     .ok_body = relay::OkBody::Skipped,
     .texts = {.ok = "edit broadcast channel success", .failed = "edit broadcast channel failed,internal error",
               .not_found = "the broadcast channel is not exist", .conflict = "duplicated resource"},
     .log_target = "zeri::ws::vlive::edit_channel",
     .body = Body::Checked,
     .check = ws::check_table<kChannelNeeds>,
     .invalid_body = kBodyInvalid},
    {.method = net::PUT,
     .pattern = "/v1/vplan/channel/{channel_id}/start",
     .ok_body = relay::OkBody::Skipped,
     .texts = {.ok = "start broadcast channel success", .failed = "start broadcast channel failed,internal error",
               .invalid = "the property is invalid"},
     .log_target = "zeri::ws::vlive::start_channel",
     .body = Body::Checked,
     .check = ws::check_table<kChannelRefNeeds>,
     .invalid_body = kBodyInvalid},
    {.method = net::PUT,
     .pattern = "/v1/vplan/channel/{channel_id}/stop",
     .ok_body = relay::OkBody::Skipped,
     .texts = {.ok = "stop broadcast channel success", .failed = "stop broadcast channel failed,internal error",
               .invalid = "the property is invalid"},
     .log_target = "zeri::ws::vlive::stop_channel",
     .body = Body::Checked,
     .check = ws::check_table<kChannelRefNeeds>,
     .invalid_body = kBodyInvalid},
};

}  // namespace

// A view, not a copy: kRows has static storage, so the span stays valid for as long as the program
// runs.
std::span<const ws::Route> rows() { return kRows; }

// Built from the same table as rows(), so a row added there shows up in both.
std::vector<net::Route> routes() { return ws::entries(kRows); }

}  // namespace zeri::ws::vlive
