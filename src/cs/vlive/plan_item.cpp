/*
 * Checks the body of a plan add or edit, builds the item that is stored from it, and tests a time
 * window against a channel's other plans. read_plan_body parses the request and hands it to
 * check_plan_body, which looks at the times first and at the disk last. A check answers with
 * nullopt for "go on" and with a finished response for a refusal, so the first failure decides the
 * reply. make_plan_item expects a body that has passed these checks, and dt_is_across takes the
 * window they produced.
 */
#include "cs/vlive/plan_item.h"

#include <filesystem>
#include <system_error>

#include "core/json.h"
#include "cs/vlive/document.h"
#include "vlive/plans.h"

namespace zeri::cs::vlive {

namespace {

namespace fs = std::filesystem;

net::Response refuse(unsigned status, std::string_view text) { return net::reply_message(status, text); }

// True for an empty text too, so the callers fix the length of the text before they ask.
bool digits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Expects text that digits() has accepted: "2024" runs through 2, 20, 202 and 2024. The callers
// pass at most four digits, so the int cannot overflow.
int number(std::string_view s) {
    int v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    return v;
}

struct Day {
    int year, month, day;
};
struct Clock {
    int hour, minute;
};

// "YYYY-MM-DD" of a day the calendar has.
std::optional<Day> read_date(std::string_view s) {
    // The length test comes first because the later substr calls throw when their start lies
    // behind the end of the text.
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
    if (!digits(s.substr(0, 4)) || !digits(s.substr(5, 2)) || !digits(s.substr(8, 2))) return std::nullopt;
    Day d{number(s.substr(0, 4)), number(s.substr(5, 2)), number(s.substr(8, 2))};
    // Noon stands in for a clock time that is not known yet, so only the day is tested here.
    // check_times converts again with the real time.
    if (!zeri::vlive::local_instant(d.year, d.month, d.day, 12, 0, 0)) return std::nullopt;
    return d;
}

// "HH:MM" of a clock time.
std::optional<Clock> read_time(std::string_view s) {
    if (s.size() != 5 || s[2] != ':' || !digits(s.substr(0, 2)) || !digits(s.substr(3, 2))) return std::nullopt;
    Clock c{number(s.substr(0, 2)), number(s.substr(3, 2))};
    // The latest time accepted is 23:59; "24:00" and "23:60" are refused.
    if (c.hour > 23 || c.minute > 59) return std::nullopt;
    return c;
}

std::optional<std::uint64_t> instant(const Day& d, const Clock& c) {
    return zeri::vlive::local_instant(d.year, d.month, d.day, c.hour, c.minute, 0);
}

// Gives null both for a body that is no object and for an absent key, so callers need one test for
// the two. The pointer leads into `body` and lasts only as long as that value stays unchanged.
const boost::json::value* member(const boost::json::value& body, std::string_view key) {
    const auto* obj = body.if_object();
    return obj ? obj->if_contains(key) : nullptr;
}

// A text member, or "" for any other kind or none.
std::string_view text_of(const boost::json::value* v) {
    return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}
std::string_view text_member(const boost::json::value& body, std::string_view key) { return text_of(member(body, key)); }
std::string_view text_member(const boost::json::object& body, std::string_view key) {
    return text_of(body.if_contains(key));
}

// Returns nullopt when the times are good. `window` is first written once the start is known, and
// its content counts only when nothing was refused.
std::optional<net::Response> check_times(const boost::json::value& body, PlanWindow& window) {
    const auto* start_date = member(body, "start_date");
    const auto day = start_date && start_date->is_string() ? read_date(start_date->get_string()) : std::nullopt;
    if (!day) return refuse(400, "the property 'start_date' is missing or invalid");
    const auto* start_time = member(body, "start_time");
    const auto clock = start_time && start_time->is_string() ? read_time(start_time->get_string()) : std::nullopt;
    if (!clock) return refuse(400, "the property 'start_time' is missing or invalid");

    // An end is both halves or neither; either given as another kind than a text counts as empty.
    const auto end_date = text_member(body, "end_date");
    // An empty text also reads as no date, which is why the refusal below asks for a non-empty
    // one: an absent end is allowed, a malformed one is not.
    const auto end_day = read_date(end_date);
    if (!end_date.empty() && !end_day) return refuse(400, "the property 'end_date' is invalid");
    const auto end_time = text_member(body, "end_time");
    const auto end_clock = read_time(end_time);
    if (!end_time.empty() && !end_clock) return refuse(400, "the property 'end_time' is invalid");
    // Each half that was given has parsed by now, so a mismatch means exactly one is absent, and
    // the message names that one.
    if (end_date.empty() != end_time.empty())
        return refuse(400, end_date.empty() ? "the property 'end_date' is invalid" : "the property 'end_time' is invalid");

    const auto start = instant(*day, *clock);
    // Day and clock time were accepted separately; their combination is converted here for the
    // first time and can still be turned down.
    if (!start) return refuse(400, "the property 'start_date' is missing or invalid");
    window = {*start, *start + zeri::vlive::kDefaultPlanSeconds};
    if (end_date.empty()) return std::nullopt;
    // Both optionals hold a value here: end_date is not empty, so end_time is not empty either,
    // and each non-empty half has parsed.
    const auto end = instant(*end_day, *end_clock);
    // An end equal to the start is refused too, since the half-open window would be empty. The
    // texts are zero-padded, so comparing them as strings compares the days: a start on 2024-05-01
    // with an end on 2024-04-30 blames end_date, while 20:00 to 19:00 on one day blames end_time.
    if (!end || *end <= *start)
        return refuse(400, end_date < text_member(body, "start_date") ? "the property 'end_date' is invalid"
                                                                       : "the property 'end_time' is invalid");
    window.end = *end;
    return std::nullopt;
}

// Only a regular file can be played: a FIFO would hold its publisher until someone writes to it.
// Looked at, never opened.
bool is_regular(const fs::path& path) {
    // With an error_code a failed lookup yields false instead of an exception. Symbolic links are
    // followed, so a link to a regular file counts as one.
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

bool is_dir(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// Answers 400 for a property of the wrong shape and 409 for a path that is not accepted or not on
// disk. The result holds for the moment of the check only; nothing keeps the files in place
// afterwards.
std::optional<net::Response> check_files(const boost::json::value& body, PlanRoute route) {
    const auto* dir = member(body, "file_dir");
    if (!dir || !dir->is_string() || dir->get_string().empty())
        return refuse(400, "the property 'file_dir' is missing");
    const std::string_view dir_text = dir->get_string();
    // The form of the path is judged first, so a directory that is_plan_dir rejects is never
    // looked up on disk.
    if (!zeri::vlive::is_plan_dir(dir_text) || !is_dir(fs::path(dir_text))) return refuse(409, "文件路径不存在");

    const auto* names = member(body, "file_name");
    if (!names || !names->is_array())
        return refuse(400, route == PlanRoute::Add ? "the property 'file_name' is missing"
                                                   : "the property file_name is missing");
    if (names->get_array().empty())
        return refuse(400, route == PlanRoute::Add ? "You must set at least one file" : "the property file_name is missing");
    for (const auto& name : names->get_array()) {
        const std::string_view text = name.is_string() ? std::string_view(name.get_string()) : std::string_view();
        // An element that is no text becomes "". Joined to the directory it names the directory
        // itself, which is no regular file, so it is refused in either case.
        if (!zeri::vlive::is_plan_file_name(text) || !is_regular(fs::path(dir_text) / text))
            return refuse(409, std::string("文件不存在:") + std::string(text));
    }
    return std::nullopt;
}

// Empty texts are stored as they are: a plan without an end gets an `end` whose date and time are
// both "".
boost::json::object date_time(std::string_view date, std::string_view time) {
    boost::json::object out;
    out["date"] = date;
    out["time"] = time;
    return out;
}

}  // namespace

std::expected<PlanWindow, net::Response> check_plan_body(const boost::json::value& body, PlanRoute route) {
    // Only an add carries the channel in its body; for an edit the property is not looked at.
    if (route == PlanRoute::Add && text_member(body, "channel_id").empty())
        return std::unexpected(refuse(400, "the property 'channel_id' is missing or invalid"));
    PlanWindow window;
    if (auto refused = check_times(body, window)) return std::unexpected(std::move(*refused));
    if (auto refused = check_files(body, route)) return std::unexpected(std::move(*refused));
    return window;
}

// Two layers are unwrapped: the outer one holds a ready refusal, the inner one is empty when there
// is no usable JSON value.
std::expected<CheckedPlan, net::Response> read_plan_body(const net::Request& req, PlanRoute route) {
    auto body = body_json(req);
    if (!body) return std::unexpected(std::move(body.error()));
    if (!*body) return std::unexpected(refuse(400, "the request body is invalid!"));
    auto window = check_plan_body(**body, route);
    if (!window) return std::unexpected(std::move(window.error()));
    // as_object cannot meet another kind here: the checks found start_date, and member() finds
    // keys in objects only.
    return CheckedPlan{std::move((*body)->as_object()), *window};
}

boost::json::object make_plan_item(boost::json::object body, PlanRoute route, std::string id,
                                   std::optional<std::uint64_t> update_ms) {
    // Both objects must be built before the keys are removed, because text_member returns views
    // into `body`. The assignments in date_time copy the text.
    const auto start = date_time(text_member(body, "start_date"), text_member(body, "start_time"));
    const auto end = date_time(text_member(body, "end_date"), text_member(body, "end_time"));
    if (route == PlanRoute::Add) json::remove_key(body, "channel_id");
    for (std::string_view key : {"start_date", "start_time", "end_date", "end_time"}) json::remove_key(body, key);
    if (route == PlanRoute::Add) {
        // The branches differ in the order in which new keys are appended, which is the order they
        // are written out in. An `id` that the client sent is overwritten in both.
        body["start"] = start;
        body["end"] = end;
        body["id"] = id;
    } else {
        body["id"] = id;
        body["start"] = start;
        body["end"] = end;
        if (update_ms) body["update"] = *update_ms;
    }
    return body;
}

// Two half-open windows meet when each starts before the other ends. For a window of 100 to 200, a
// plan of 150 to 250 conflicts, while one of 200 to 300 does not, as 200 < 200 is false. Plans can
// therefore follow each other without a gap.
bool dt_is_across(const boost::json::array& plans, const PlanWindow& window, std::optional<std::string_view> skip_id) {
    for (const auto& item : plans) {
        // Without this an edited plan would collide with its own stored times.
        if (skip_id && has_id(item, *skip_id)) continue;
        auto plan = zeri::vlive::to_vplan(item);
        if (!plan) continue;  // never played, so never in the way
        if (window.start < plan->end_or_default() && plan->start < window.end) return true;
    }
    return false;
}

}  // namespace zeri::cs::vlive
