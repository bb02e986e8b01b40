// The broadcast routes' own checks and their replies to each of the configuration server's
// outcomes, and the rows of the GB28181 device file list.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <set>
#include <string>
#include <vector>

#include "core/json.h"
#include "rs/device/file_rows.h"
#include "rs/vlive/checks.h"
#include "rs/vlive/relay.h"
#include "rs/vlive/rows.h"
#include "support/orvane_fixture.h"

// Named, not anonymous: the test files are compiled in batches.
namespace rs_vlive_device_test {

namespace vl = zeri::rs::vlive;
using zeri::rs::Answer;

// Makes the outcome in which the configuration server did reply. Any status counts here, even 500
// or 502, because the value side of Answer means only that a response arrived.
Answer answer(unsigned status, std::string body) { return zeri::net::ClientResponse{status, std::move(body)}; }
// Makes the outcome in which no response arrived, held on the error side of Answer. Its text never
// turns up in an expected body: the rows that use it expect the fixed "network exception".
Answer no_answer() { return std::unexpected(std::string("tcp connect error: Connection refused")); }
// Builds a body from a code and a text. The tables use it both for what the configuration server
// sends and for what the route must reply, so a row with the same msg on both sides expects code
// and text to come through unchanged.
constexpr auto msg = zeri::test::message;

// One reply route's answer to each outcome: status and body.
struct OutcomeCase {
    Answer outcome;
    unsigned status;
    // Compared as exact text, so key order and spacing count. It also labels the row when the
    // status check fails.
    std::string body;
};
// Runs one table through one reply function. The array is taken by reference so that N is deduced
// and a new row needs no count. The checks are EXPECT, not ASSERT, so a failing row does not hide
// the ones after it.
template <std::size_t N, class Reply>
void expect_replies(const OutcomeCase (&cases)[N], Reply reply) {
    for (const auto& c : cases) {
        const zeri::net::Response r = reply(c.outcome);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.body);
    }
}

// ---- bodies ----------------------------------------------------------------------------------

TEST(RsVliveChecks, RefusesTheFirstKeyNotAcceptedInTableOrder) {
    // A plan that passes every check. Most plan rows change a single key of it, so the refusal
    // they get can only come from that key.
    const std::string plan =
        R"({"channel_id":"c","start_date":"2024-05-01","start_time":"08:00","end_date":"2024-05-01","end_time":"09:00","file_dir":"/d","file_name":["a"]})";
    // Returns the plan with one key changed. The value is JSON text, not a plain string: "7"
    // stores a number, R"("")" stores an empty string, and an empty value removes the key
    // altogether.
    const auto with = [&](std::string_view key, std::string_view value) {
        // Parsed anew on each call, so a change made for one row does not leak into the next.
        auto obj = boost::json::parse(plan).as_object();
        if (value.empty())
            obj.erase(key);
        else
            obj[key] = boost::json::parse(value);
        // Boost's erase may move the last key into the gap, so the order can differ from that of
        // the plan. This does no harm, as an accepted body is compared with this text and not with
        // the plan.
        return boost::json::serialize(obj);
    };
    struct Case {
        vl::Body body;
        std::string text;
        std::string refusal;  // empty: accepted
    };
    // What the rows pin down: text that doesn't parse gets the general refusal, while valid JSON
    // that is no object is treated as having no keys, so "[]" is refused for the first required
    // one. Start date and time must be strings of 10 and 5 bytes: "2024-5-1" has 8 and fails,
    // "2024/05/01" has 10 and passes. The end keys may be absent, null, a number or empty, and
    // only a non-empty string of the wrong length is refused. file_name must be a non-empty array,
    // whatever its elements are. A setting's path may be empty but must be a string.
    const Case cases[] = {
        {vl::Body::plan_add, plan, ""},
        {vl::Body::plan_add, "", "the request body is invalid!"},
        {vl::Body::plan_add, "{", "the request body is invalid!"},
        {vl::Body::plan_add, "[]", "the property 'channel_id' is missing or invalid"},
        {vl::Body::plan_edit, "[]", "the property 'start_date' is missing or invalid"},
        {vl::Body::plan_edit, with("channel_id", ""), ""},
        {vl::Body::plan_add, with("channel_id", R"("")"), "the property 'channel_id' is missing or invalid"},
        {vl::Body::plan_add, with("channel_id", "7"), "the property 'channel_id' is missing or invalid"},
        {vl::Body::plan_add, with("start_date", R"("2024-5-1")"), "the property 'start_date' is missing or invalid"},
        {vl::Body::plan_add, with("start_date", R"("2024/05/01")"), ""},
        {vl::Body::plan_add, with("start_time", R"("8:00")"), "the property 'start_time' is missing or invalid"},
        {vl::Body::plan_add, with("start_time", ""), "the property 'start_time' is missing or invalid"},
        {vl::Body::plan_add, with("end_date", ""), ""},
        {vl::Body::plan_add, with("end_date", "null"), ""},
        {vl::Body::plan_add, with("end_date", "20240501"), ""},
        {vl::Body::plan_add, with("end_date", R"("")"), ""},
        {vl::Body::plan_add, with("end_date", R"("2024-05-1")"), "the property 'end_date' is invalid"},
        {vl::Body::plan_add, with("end_time", R"("8:00")"), "the property 'end_time' is invalid"},
        {vl::Body::plan_add, with("file_dir", R"("")"), "the property file_dir is missing"},
        {vl::Body::plan_add, with("file_name", "[]"), "the property file_name is missing"},
        {vl::Body::plan_add, with("file_name", R"("a.ts")"), "the property file_name is missing"},
        {vl::Body::plan_add, with("file_name", "[1,null]"), ""},
        // several faults: the first in table order
        {vl::Body::plan_add, R"({"start_time":"x","file_dir":""})", "the property 'channel_id' is missing or invalid"},
        {vl::Body::plan_edit, R"({"start_time":"x","file_dir":""})", "the property 'start_date' is missing or invalid"},
        // a multi-byte date of ten bytes passes: only the length is looked at here
        {vl::Body::plan_edit, with("start_date", R"("日日日x")"), ""},
        {vl::Body::channel, R"({"channel_name":"N","app_name":"a","stream_name":"s","x":[1]})", ""},
        {vl::Body::channel, "", "the request body is invalid!"},
        {vl::Body::channel, R"("text")", "the property channel_name is missing"},
        {vl::Body::channel, R"({"app_name":"a"})", "the property channel_name is missing"},
        {vl::Body::channel, R"({"channel_name":"N","app_name":"","stream_name":"s"})", "the property app_name is missing"},
        {vl::Body::channel, R"({"channel_name":"N","app_name":"a","stream_name":7})", "the property stream_name is missing"},
        {vl::Body::channel, R"({"channel_name":true,"app_name":"a","stream_name":"s"})", "the property channel_name is missing"},
        {vl::Body::setting, R"({"path":""})", ""},
        {vl::Body::setting, "", "invalid request!"},
        {vl::Body::setting, "[]", "the property 'path' is missing"},
        {vl::Body::setting, R"({"path":5})", "the property 'path' is missing"},
    };
    for (const auto& c : cases) {
        auto checked = vl::check_body(c.body, c.text);
        if (c.refusal.empty()) {
            // ASSERT, because the body is dereferenced next, which is valid only when the check
            // accepted it. The streamed error() is evaluated only when the assertion fails, that
            // is when there is an error to read.
            ASSERT_TRUE(checked) << c.text << " -> " << checked.error();
            // passed on as it came: every key, in order
            EXPECT_EQ(zeri::json::compact(*checked), zeri::json::compact(boost::json::parse(c.text)));
        } else {
            // Must stop the test here if the body was accepted, since error() may not be read from
            // a result that holds a value.
            ASSERT_FALSE(checked) << c.text;
            EXPECT_EQ(checked.error(), c.refusal) << c.text;
        }
    }
}

// ---- replies to the configuration server's outcome -------------------------------------------

TEST(RsVliveReplies, EachActionRouteMapsEachOutcome) {
    // Has its keys in another order and one extra key. The rows that relay it expect plain
    // msg(409, ...), so the reply has to be built anew from code and message instead of forwarding
    // the bytes.
    const std::string conflict = R"({"message":"播出计划的时间范围有冲突","extra":1,"code":409})";
    struct Case {
        // Refers to the route constant itself. The route carries what differs between the actions,
        // as all rows go through the same action_reply.
        const vl::VplanRoute& route;
        Answer outcome;
        unsigned status;
        std::string body;
    };
    const std::string add_failed = "add virtual live broadcast plan failed,internal error";
    const std::string edit_failed = "edit broadcast plan failed,internal error";
    const std::string delete_failed = "delete virtual broadcast plan failed,internal error";
    // A 200 is a success whatever its body holds, even "not json". A 400 or 409 is relayed only by
    // adding and editing a plan, and only if its body is a usable envelope: with the code as the
    // string "409", or with no JSON at all, the reply falls back to 500 and the route's failure
    // text. A 404 has its own reply for editing a plan and for editing, starting and stopping a
    // channel, but for adding or deleting it is a plain failure. A 409 becomes "duplicated
    // resource" only for adding and editing a channel.
    const Case cases[] = {
        // plans: 400 and 409 in the configuration server's words
        {vl::kAddPlan, no_answer(), 500, msg(500, "network exception")},
        {vl::kAddPlan, answer(200, "not json"), 200, msg(200, "add virtual live broadcast plan success")},
        {vl::kAddPlan, answer(409, conflict), 409, msg(409, "播出计划的时间范围有冲突")},
        {vl::kAddPlan, answer(400, msg(400, "the property 'file_dir' is missing")), 400,
         msg(400, "the property 'file_dir' is missing")},
        {vl::kAddPlan, answer(409, R"({"code":"409","message":"x"})"), 500, msg(500, add_failed)},
        {vl::kAddPlan, answer(400, "no envelope"), 500, msg(500, add_failed)},
        {vl::kAddPlan, answer(404, msg(404, "x")), 500, msg(500, add_failed)},
        {vl::kAddPlan, answer(500, msg(500, "internal error")), 500, msg(500, add_failed)},
        {vl::kEditPlan, answer(200, ""), 200, msg(200, "edit broadcast plan success")},
        {vl::kEditPlan, answer(404, ""), 404, msg(404, "the broadcast plan is not exist")},
        {vl::kEditPlan, answer(409, conflict), 409, msg(409, "播出计划的时间范围有冲突")},
        // the peer's code is passed on as it sent it, the status is its answer's
        {vl::kEditPlan, answer(400, msg(422, "odd")), 400, msg(422, "odd")},
        {vl::kEditPlan, answer(502, ""), 500, msg(500, edit_failed)},
        {vl::kDeletePlan, answer(200, ""), 200, msg(200, "delete virtual broadcast plan success")},
        {vl::kDeletePlan, answer(400, msg(400, "x")), 500, msg(500, delete_failed)},
        {vl::kDeletePlan, answer(404, ""), 500, msg(500, delete_failed)},
        {vl::kDeletePlan, answer(409, conflict), 500, msg(500, delete_failed)},
        // the setting: every status but 200 is a failure
        {vl::kSaveSetting, answer(200, ""), 200, msg(200, "save setting of virtual broadcast plan success")},
        {vl::kSaveSetting, answer(400, msg(400, "x")), 500, msg(500, "save setting of virtual broadcast plan fail,internal error")},
        {vl::kSaveSetting, no_answer(), 500, msg(500, "network exception")},
        // channels: our own texts only
        {vl::kAddChannel, answer(200, ""), 200, msg(200, "add virtual live broadcast channel success")},
        {vl::kAddChannel, answer(409, msg(409, "add virtual broadcast channel fail,meet duplicated channel name")), 409,
         msg(409, "duplicated resource")},
        {vl::kAddChannel, answer(400, msg(400, "x")), 500, msg(500, "add virtual live broadcast channel failed,internal error")},
        {vl::kAddChannel, answer(404, ""), 500, msg(500, "add virtual live broadcast channel failed,internal error")},
        {vl::kEditChannel, answer(200, ""), 200, msg(200, "edit broadcast channel success")},
        {vl::kEditChannel, answer(404, ""), 404, msg(404, "the broadcast channel is not exist")},
        {vl::kEditChannel, answer(409, ""), 409, msg(409, "duplicated resource")},
        {vl::kEditChannel, answer(500, ""), 500, msg(500, "edit broadcast channel failed,internal error")},
        {vl::kDeleteChannel, answer(200, ""), 200, msg(200, "delete virtual broadcast channel success")},
        {vl::kDeleteChannel, answer(404, ""), 500, msg(500, "delete virtual broadcast channel failed,internal error")},
        {vl::kDeleteChannel, answer(409, ""), 500, msg(500, "delete virtual broadcast channel failed,internal error")},
        {vl::kStartChannel, answer(200, ""), 200, msg(200, "start broadcast channel success")},
        {vl::kStartChannel, answer(404, ""), 404, msg(404, "the broadcast channel is not exist")},
        {vl::kStartChannel, answer(409, ""), 500, msg(500, "start broadcast channel failed,internal error")},
        {vl::kStopChannel, answer(200, ""), 200, msg(200, "stop broadcast channel success")},
        {vl::kStopChannel, answer(404, ""), 404, msg(404, "the broadcast channel is not exist")},
        {vl::kStopChannel, no_answer(), 500, msg(500, "network exception")},
    };
    for (const auto& c : cases) {
        const auto r = vl::action_reply(c.outcome, c.route);
        // Names the failing row by route and status. The outcome is tested first because without a
        // response there is no status to read. Rows that share both, such as the two 400s of
        // kAddPlan, get the same trace and are told apart by the bodies printed.
        SCOPED_TRACE(std::string(c.route.log_target) + " " + (c.outcome ? std::to_string(c.outcome->status) : "none"));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        // Holds for failures as well as successes, including the replies made when no response
        // arrived.
        EXPECT_EQ(r.headers.get("content-type"), "application/json");
    }
}

TEST(RsVliveReplies, PlanListIsSortedByStart) {
    // Seven plans out of order, with ids a to g in order of arrival. b and d share a start, to
    // show that ties stay stable; e, f and g have no start, no time, and a number for a date.
    const std::string plans =
        R"([{"id":"a","start":{"date":"2024-05-02","time":"00:00"}},{"id":"b","start":{"date":"2024-05-01","time":"10:00"}},)"
        R"({"id":"c","start":{"date":"2024-05-01","time":"09:30"},"end":{}},{"id":"d","start":{"date":"2024-05-01","time":"10:00"}},)"
        R"({"id":"e"},{"id":"f","start":{"date":"2024-05-01"}},{"id":"g","start":{"date":7,"time":"00:00"}}])";
    // Joins the one-letter ids in reply order, so a whole ordering can be compared as one short
    // string. at() throws if the list or an id is missing, which fails the test.
    const auto ids = [](const zeri::net::Response& r) {
        std::string out;
        const auto doc = boost::json::parse(r.body);
        for (const auto& p : doc.at("list").as_array()) out += p.at("id").as_string();
        return out;
    };
    // no start, a start of one part, a date that is no text (key "00:00"), then by date and time;
    // equal starts keep their order
    EXPECT_EQ(ids(vl::plan_list_reply(answer(200, R"({"code":200,"list":)" + plans + "}"))), "egfcbda");
    // A plan's keys pass through untouched, including ones the sort has no use for, and a lone
    // plan without a start is no error.
    EXPECT_EQ(vl::plan_list_reply(answer(200, R"({"code":200,"list":[{"id":"x","z":1}]})")).body,
              R"({"code":200,"list":[{"id":"x","z":1}]})");

    // With a 200, an object whose list is missing or no array, or a bare null, counts as an empty
    // list; a top-level array or broken JSON is a failure. The two failure texts differ on
    // purpose: the one ending in "internal error" goes with a status that is not 200, the shorter
    // one with a 200 whose body can't be used.
    const OutcomeCase cases[] = {
        {answer(200, "null"), 200, R"({"code":200,"list":[]})"},
        {answer(200, R"({"code":200})"), 200, R"({"code":200,"list":[]})"},
        {answer(200, R"({"list":{}})"), 200, R"({"code":200,"list":[]})"},
        {answer(200, "[]"), 500, msg(500, "get virtual broadcast plan list failed")},
        {answer(200, "{"), 500, msg(500, "get virtual broadcast plan list failed")},
        {answer(404, ""), 404, msg(404, "the broadcast channel is not exist")},
        {answer(400, ""), 500, msg(500, "get virtual broadcast plan list failed,internal error")},
        {answer(409, ""), 500, msg(500, "get virtual broadcast plan list failed,internal error")},
        {no_answer(), 500, msg(500, "network exception")},
    };
    expect_replies(cases, [&](const Answer& outcome) { return vl::plan_list_reply(outcome); });
}

TEST(RsVliveReplies, SettingPassesDataOnInAnEnvelopeOfItsOwn) {
    // Only data is taken over, so "x" is dropped and the envelope is written afresh. Missing data
    // becomes null, and so does a body that is valid JSON but no object, such as "[1]", which the
    // plan list refuses. Only text that doesn't parse fails after a 200. A 404 has no reply of its
    // own here.
    const OutcomeCase cases[] = {
        {answer(200, R"({"code":200,"data":{"path":"/srv/media"},"x":1})"), 200, R"({"code":200,"data":{"path":"/srv/media"}})"},
        {answer(200, R"({"code":200})"), 200, R"({"code":200,"data":null})"},
        {answer(200, "[1]"), 200, R"({"code":200,"data":null})"},
        {answer(200, "x"), 500, msg(500, "get setting of virtual broadcast plan failed")},
        {answer(404, ""), 500, msg(500, "get setting of virtual broadcast plan failed,internal error")},
        {answer(500, msg(500, "internal error")), 500, msg(500, "get setting of virtual broadcast plan failed,internal error")},
        {no_answer(), 500, msg(500, "network exception")},
    };
    expect_replies(cases, [&](const Answer& outcome) { return vl::setting_reply(outcome); });
}

TEST(RsVliveReplies, ChannelListAddsOnlineState) {
    // Keys are "app_name/stream_name", or the stream name alone. std::less<> lets contains take a
    // string_view without building a std::string.
    const std::set<std::string, std::less<>> live{"live/ch1", "s1"};
    const auto is_live = [&](std::string_view key) { return live.contains(key); };
    // Wraps the given channels in a 200 envelope, so the checks below spell out only the list
    // itself.
    const auto list = [&](const std::string& channels) {
        return vl::channel_list_reply(answer(200, R"({"code":200,"list":)" + channels + "}"), is_live);
    };
    // ch10 is there because its key begins with that of the live ch1: the lookup must match whole
    // keys, not prefixes. A new online_state goes after the channel's existing keys.
    EXPECT_EQ(list(R"([{"app_name":"live","stream_name":"ch1"},{"app_name":"live","stream_name":"ch10"}])").body,
              R"({"code":200,"list":[{"app_name":"live","stream_name":"ch1","online_state":true},)"
              R"({"app_name":"live","stream_name":"ch10","online_state":false}]})");
    // no app_name: the key is the stream name alone; a present state keeps its place
    EXPECT_EQ(list(R"([{"online_state":"?","stream_name":"s1"},{"app_name":"live","stream_name":7}])").body,
              R"({"code":200,"list":[{"online_state":true,"stream_name":"s1"},{"app_name":"live","stream_name":7,"online_state":false}]})");
    // Entries that are no objects stay in the list as they are. An empty object has no names to
    // look up and is reported offline.
    EXPECT_EQ(list(R"([1,"x",{}])").body, R"({"code":200,"list":[1,"x",{"online_state":false}]})");
    EXPECT_EQ(list("[]").body, R"({"code":200,"list":[]})");

    // Stricter than the plan list: after a 200, a null body or a missing list is a failure here,
    // not an empty list. A 404 or 409 gets no text of its own either.
    const OutcomeCase cases[] = {
        {answer(200, "x"), 500, msg(500, "get virtual broadcast channel list failed")},
        {answer(200, R"({"code":200})"), 500, msg(500, "get virtual broadcast channel list failed")},
        {answer(200, "null"), 500, msg(500, "get virtual broadcast channel list failed")},
        {answer(404, ""), 500, msg(500, "get virtual broadcast channel list failed,internal error")},
        {answer(409, ""), 500, msg(500, "get virtual broadcast channel list failed,internal error")},
        {no_answer(), 500, msg(500, "network exception")},
    };
    expect_replies(cases, [&](const Answer& outcome) { return vl::channel_list_reply(outcome, is_live); });
}

// ---- device file rows ----------------------------------------------------------------------

TEST(RsDeviceFileRows, NamesTheTypeFromTheIdAndFilters) {
    using zeri::rs::device::DeviceFilter;
    using zeri::rs::device::local_device_rows;
    // The type comes from digits 11 to 13 of the 20-digit id: in 34020000001320000001 they are
    // 132, shown as IPC. The stored "old" must give way to that. The ids with 111, 119 and 216
    // cover another known type, an unknown one and a virtual group. The other entries, a short id,
    // an id given as a number, an array and a null, must be dropped without losing the valid
    // record after them.
    const std::string file =
        R"([{"device_id":"34020000001320000001","device_name":"a","device_type":"old","external_ip":"192.168.1.64"},)"
        R"({"device_id":"34020000001110000002","external_ip":"10.0.0.9"},)"
        R"({"external_ip":"192.168.1.7","device_id":"34020000001190000003"},)"
        R"({"device_id":"1234"},{"device_id":34020000001320000001},[],null,{"device_id":"34020000002160000004"}])";
    struct Case {
        // Holds the id part first and the address part second. An empty part does not filter.
        DeviceFilter filter;
        std::string rows;
    };
    const Case cases[] = {
        {{}, R"([{"device_id":"34020000001320000001","device_name":"a","device_type":"IPC","external_ip":"192.168.1.64"},)"
             R"({"device_id":"34020000001110000002","external_ip":"10.0.0.9","device_type":"DVR"},)"
             R"({"external_ip":"192.168.1.7","device_id":"34020000001190000003","device_type":"--"},)"
             R"({"device_id":"34020000002160000004","device_type":"虚拟分组"}])"},
        {{"1320", ""}, R"([{"device_id":"34020000001320000001","device_name":"a","device_type":"IPC","external_ip":"192.168.1.64"}])"},
        // a record without external_ip is left out once an address is asked for
        {{"", "192.168.1."},
         R"([{"device_id":"34020000001320000001","device_name":"a","device_type":"IPC","external_ip":"192.168.1.64"},)"
         R"({"external_ip":"192.168.1.7","device_id":"34020000001190000003","device_type":"--"}])"},
        {{"0003", "192.168.1."}, R"([{"external_ip":"192.168.1.7","device_id":"34020000001190000003","device_type":"--"}])"},
        {{"", "192.168.1.640"}, "[]"},
    };
    // The filter is printed on failure, as it is what tells the rows apart; the file text is the
    // same for each.
    for (const auto& c : cases)
        EXPECT_EQ(zeri::json::compact(local_device_rows(file, c.filter)), c.rows)
            << c.filter.device_id << "/" << c.filter.device_ip;
    // Content that is not a JSON array gives no rows instead of an error: empty text, an object, a
    // string that merely contains brackets, a cut-off array and null.
    for (const char* nothing : {"", "{}", "\"[]\"", "[", "null"})
        EXPECT_TRUE(local_device_rows(nothing, {}).empty()) << nothing;
}

}  // namespace rs_vlive_device_test
