// The console's stream, source, forward, device, channel and plan routes against a scripted REST
// peer: reshaping, state filters, sort keys, paging, batches and the replies of each route.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/json.h"
#include "support/fake_engine.h"
#include "support/scoped_tz.h"
#include "ws/channel/list.h"
#include "ws/device/list.h"
#include "ws/forward/list.h"
#include "ws/forward/routes.h"
#include "ws/listing/listing.h"
#include "ws/routes.h"
#include "ws/source/routes.h"
#include "ws/stream/batch.h"
#include "ws/stream/list.h"
#include "ws/stream/routes.h"
#include "support/orvane_fixture.h"

// Named, not anonymous: the test files are compiled in batches.
namespace console_lists_test {

namespace asio = boost::asio;
namespace json = boost::json;
using zeri::net::Request;
using zeri::net::Response;
using zeri::test::FakeEngine;
using zeri::test::FakeReply;
using zeri::test::RecordedRequest;

constexpr auto msg = zeri::test::message;

// Takes a text that must be a JSON array and returns it by value, so a test may sort or change its
// rows in place.
json::array rows_of(std::string_view text) { return json::parse(text).as_array(); }
// Comparing texts also checks the order of members, which comparing two JSON objects would ignore.
// Doubles come out with an exponent, so 1.5 is expected as 1.5E0.
std::string compact(const json::value& v) { return json::serialize(v); }

// The params are not read out of the path. The caller gives both, with the params still
// percent-encoded, and has to keep them in step.
Request request(zeri::net::Method method, std::string path, std::map<std::string, std::string, std::less<>> params,
                std::string query = "", std::string body = "") {
    Request req;
    req.method = method;
    req.path = std::move(path);
    req.query = std::move(query);
    req.params = std::move(params);
    req.body = std::move(body);
    return req;
}

// Turns a coroutine handler into a plain call. The callable stays alive in the caller until this
// returns, which matters because the coroutine may still use what the callable captured.
template <class F>
Response run(F&& f) {
    asio::io_context io;
    auto fut = asio::co_spawn(io, std::forward<F>(f)(), asio::use_future);
    // Must come before get(): the coroutine makes progress only while run() is driving it, so
    // waiting on the future first would never end.
    io.run();
    // Hands back the reply, or rethrows what the coroutine threw so that the test fails with it.
    return fut.get();
}

// The slash at the end belongs to the root. The paths joined to it start without one, as in
// "v1/apps/{app_name}/streams/" of the batch test.
std::string root_of(const FakeEngine& peer) { return peer.base_url() + "/"; }

// Runs a handler on `req` as the console's application does, with its REST server at `root`.
template <class Handler>
Response run_at(std::string root, Request& req, Handler handler) {
    // Lives on this stack frame, so the request may point at it only until this function returns.
    const zeri::core::Context context{.rest_root = std::move(root)};
    req.context = &context;
    auto reply = run([&] { return handler(req); });
    // Puts the default context back, because the caller still owns the request and the pointer
    // would otherwise outlive the local context.
    req.context = &zeri::core::default_context();
    return reply;
}

// The route of the console's table for a method and a concrete path, run against the peer by
// pointing REST_HTTP_ROOT_PATH-free entries at it: only for the rows that take a root.
std::uint16_t closed_port() {
    // The engine takes a port and gives it up when it is destroyed at the return. The number is
    // read before that, so callers get a port on which nothing listens any more.
    FakeEngine gone;
    return gone.port();
}

// ---- pure reshaping ----------------------------------------------------------------------------

TEST(ConsoleLists, SortIsStableByteOrderAndMissingFieldsSortAsEmpty) {
    // The rows carry an id that is not sorted on, so the order of equal rows can be seen after the
    // sort.
    struct Case {
        const char* rows;
        const char* field;
        bool up;
        const char* order;  // the `id`s after sorting
    };
    // With B, A, A the ascending order is 2, 3, 1 and the descending one is 1, 2, 3. The equal
    // rows keep their places in both directions, so descending is not the ascending result
    // reversed, which would give 1, 3, 2. Bytes are compared, so "B" comes before "a", and "a"
    // before "ab".
    const Case cases[] = {
        {R"([{"id":1,"s":"B"},{"id":2,"s":"A"},{"id":3,"s":"A"}])", "s", true, "231"},
        {R"([{"id":1,"s":"B"},{"id":2,"s":"A"},{"id":3,"s":"A"}])", "s", false, "123"},
        {R"([{"id":1,"s":"ab"},{"id":2,"s":"a"},{"id":3,"s":"B"}])", "s", true, "321"},
        // missing, null, number and non-object rows sort as ""
        {R"([{"id":1,"s":"a"},{"id":2},{"id":3,"s":5},{"id":4,"s":""}])", "s", true, "2341"},
        {R"([{"id":1,"s":"a"},{"id":2},{"id":3,"s":5},{"id":4,"s":""}])", "s", false, "1234"},
        {R"([])", "s", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rows);
        auto rows = rows_of(c.rows);
        // Sorts in place, which is why the rows are parsed again for each case.
        zeri::ws::listing::sort_rows(rows, c.field, c.up);
        std::string order;
        // Each id is a single digit, so the joined string can be read without separators.
        for (const auto& r : rows) order += std::to_string(r.at("id").as_int64());
        EXPECT_EQ(order, c.order);
    }
}

TEST(ConsoleLists, SortKeysPerListAndType) {
    // Each column has its own arrangement of a, b, c or A, B, and none of them gives 1, 2, 3 in
    // either direction. A result of "123" therefore means that the key was not applied, and the
    // other results point to the column that was compared.
    const auto rows = rows_of(R"([{"id":1,"url":"b","state":"A","stream_name":"c","source_name":"a",
        "forward_name":"b","device_id":"c","external_ip":"a"},
        {"id":2,"url":"a","state":"B","stream_name":"a","source_name":"c","forward_name":"a","device_id":"a",
        "external_ip":"c"},
        {"id":3,"url":"c","state":"A","stream_name":"b","source_name":"b","forward_name":"c","device_id":"b",
        "external_ip":"b"}])");
    enum class List { Stream, Forward, Device, Channel };
    struct Case {
        List list;
        const char* key;
        // Passed on for streams and forwards alone. The device and channel sorts take no kind, so
        // their cases leave it empty.
        const char* kind;  // source type or protocol
        bool up;
        const char* order;
    };
    // For streams, URL and SOURCE_NAME work for pull types and STREAM_NAME for push types and
    // GB28181, while STATE works for the types tried. An empty type still sorts by URL. Forwards
    // sort by URL for RTMP but not for RTMPS or UDP. A key that does not fit leaves the rows as
    // they were and raises no error. CHANNEL_ID compares device_id: the values c, a, b give 2, 3,
    // 1.
    const Case cases[] = {
        {List::Stream, "URL", "RTMP_PULL", true, "213"},
        {List::Stream, "URL", "RTMP_PULL", false, "312"},
        {List::Stream, "URL", "RTMP_PUSH", true, "123"},  // not for push types
        {List::Stream, "URL", "", true, "213"},
        {List::Stream, "STATE", "WEBRTC", true, "132"},
        {List::Stream, "STATE", "EDGE", false, "213"},
        {List::Stream, "STREAM_NAME", "GB28181", true, "231"},
        {List::Stream, "STREAM_NAME", "RTSP_PULL", true, "123"},  // only for push types
        {List::Stream, "SOURCE_NAME", "RTSP_PULL", true, "132"},
        {List::Stream, "SOURCE_NAME", "RTSP_PUSH", true, "123"},
        {List::Stream, "NAME", "RTSP_PULL", true, "123"},
        {List::Forward, "URL", "RTMP", true, "213"},
        {List::Forward, "URL", "RTMPS", true, "123"},
        {List::Forward, "URL", "UDP", true, "123"},
        {List::Forward, "STATE", "UDP", true, "132"},
        {List::Forward, "STREAM_NAME", "", true, "231"},
        {List::Forward, "FORWARD_NAME", "SRTCALLER", false, "312"},
        {List::Device, "STATE", "", true, "132"},
        {List::Device, "DEVICE_ID", "", false, "132"},
        {List::Device, "DEVICE_IP", "", true, "132"},  // compares external_ip
        {List::Device, "URL", "", true, "123"},
        {List::Channel, "CHANNEL_ID", "", true, "231"},
        {List::Channel, "STATE", "", false, "213"},
        {List::Channel, "DEVICE_ID", "", true, "123"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {} {} {}", static_cast<int>(c.list), c.key, c.kind, c.up));
        // A copy, since the sorts work in place and the next case needs the rows in their first
        // order.
        auto r = rows;
        // The four sorts do not share one signature, so the case's kind is dropped for devices and
        // channels.
        switch (c.list) {
            case List::Stream: zeri::ws::stream::sort_stream(r, c.key, c.up, c.kind); break;
            case List::Forward: zeri::ws::forward::sort_forward(r, c.key, c.up, c.kind); break;
            case List::Device: zeri::ws::device::sort_device(r, c.key, c.up); break;
            case List::Channel: zeri::ws::channel::sort_channel(r, c.key, c.up); break;
        }
        std::string order;
        for (const auto& row : r) order += std::to_string(row.at("id").as_int64());
        EXPECT_EQ(order, c.order);
    }
}

// A sort request counts only when both sort_by and a known direction are given. The lists keep the
// peer's order otherwise.
TEST(ConsoleLists, SortAskNeedsBothWordsAndADirection) {
    struct Case {
        const char* by;
        const char* direction;
        bool sorts;
        bool up;
    };
    // The direction is read without regard to case, as "down" and "Up" show. A missing half, an
    // empty direction or a word such as "ASC" means no sorting, and not ascending by default.
    const Case cases[] = {
        {"url", "down", true, false}, {"STATE", "Up", true, true}, {"STATE", nullptr, false, false},
        {nullptr, "UP", false, false}, {"STATE", "ASC", false, false}, {"STATE", "", false, false},
    };
    for (const auto& c : cases) {
        zeri::ws::listing::Query q;
        // A null pointer leaves the key out of the query, which is a different case from a key
        // with an empty value.
        if (c.by) q.values["sort_by"] = c.by;
        if (c.direction) q.values["sort_direction"] = c.direction;
        auto ask = zeri::ws::listing::sort_ask(q);
        EXPECT_EQ(ask.has_value(), c.sorts) << c.by << " " << (c.direction ? c.direction : "-");
        // Guarded, because an empty result has no direction to read.
        if (ask) { EXPECT_EQ(ask->ascending, c.up); }
    }
}

// Unusable numbers do not refuse the request. The number falls back to the default that the
// calling route passes in.
TEST(ConsoleLists, PageNumbersTakeTheRouteDefaultsWhenUnreadableOrZero) {
    struct Case {
        const char* text;
        std::uint16_t expected;
    };
    // The usable range is 1 to 65535. One past the end, 65536, gives the default 7 and is neither
    // wrapped to 0 nor cut to the maximum. A single leading plus is accepted, but a second plus, a
    // leading space or a decimal part is not.
    const Case cases[] = {{"3", 3},   {"+5", 5},     {"0", 7},  {"-2", 7},  {"abc", 7}, {"", 7},
                          {"65535", 65535}, {"65536", 7}, {"++1", 7}, {" 1", 7}, {"1.0", 7}};
    for (const auto& c : cases) {
        zeri::ws::listing::Query q;
        q.values["page"] = c.text;
        EXPECT_EQ(q.number("page", 7), c.expected) << c.text;
    }
    // An absent key takes the same default as an unreadable one.
    EXPECT_EQ(zeri::ws::listing::Query{}.number("page", 7), 7);
}

// Covers the formatting of one value first, and then which columns of device and channel rows are
// converted.
TEST(ConsoleLists, TimeTextsAreLocalAndLeaveWhatTheyCanNotConvert) {
    // Pins the zone, because the texts are local times and would otherwise depend on the machine
    // that runs the test.
    zeri::test::ScopedTz utc("UTC");
    struct Case {
        std::uint64_t seconds;
        // An empty string and no value are different answers: the first is a time that was never
        // set, the second a number that can not be turned into a date.
        std::optional<std::string> text;
    };
    // Zero gives an empty text and not the first second of 1970. 86399 is the last second of that
    // first day. The two largest values, 2^64-1 and 2^63-1, give no text.
    const Case cases[] = {
        {0, ""},
        {1, "1970-01-01 00:00:01"},
        {86399, "1970-01-01 23:59:59"},
        {1700000000, "2023-11-14 22:13:20"},
        {18446744073709551615ull, std::nullopt},
        {9223372036854775807ull, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(zeri::ws::device::format_timestamp(c.seconds), c.text) << c.seconds;
    {
        // Shanghai is eight hours ahead of UTC, so second 1 reads 08:00:01. The inner block ends
        // the override before the rows below, whose expected texts are in UTC again.
        zeri::test::ScopedTz shanghai("Asia/Shanghai");
        EXPECT_EQ(zeri::ws::device::format_timestamp(1), "1970-01-01 08:00:01");
    }

    // Just whole, non-negative numbers in the time columns are candidates. The -1, "x", 1.5 and
    // null values stay as they are, and so does 18446744073709551615, which has no text. Zero
    // becomes empty, and "expires" keeps its 3600 because it is not one of the converted columns.
    auto devices = rows_of(R"([{"device_id":"d","vendor":"v","latest_heartbeat":0,"latest_regist":-1,
        "update_time":"x","first_regist_time":1.5,"expires":3600},
        {"device_id":"e","latest_heartbeat":86399,"latest_regist":18446744073709551615,"update_time":null}])");
    zeri::ws::device::change_timestamp(devices);
    EXPECT_EQ(compact(devices),
              R"([{"device_id":"d","vendor":"v","latest_heartbeat":"","latest_regist":-1,"update_time":"x",)"
              R"("first_regist_time":1.5E0,"expires":3600},)"
              R"({"device_id":"e","latest_heartbeat":"1970-01-01 23:59:59","latest_regist":18446744073709551615,)"
              R"("update_time":null}])");

    // For channels update_time is converted and start_state keeps its 0. A row without update_time
    // does not gain one.
    auto channels = rows_of(R"([{"device_id":"c","update_time":1,"start_state":0},{"device_id":"d"}])");
    zeri::ws::channel::change_timestamp(channels);
    EXPECT_EQ(compact(channels),
              R"([{"device_id":"c","update_time":"1970-01-01 00:00:01","start_state":0},{"device_id":"d"}])");
}

// Sources are joined to running streams by name, and each column is copied only when its value has
// a usable type.
TEST(ConsoleLists, StreamColumnsAreMergedByTheirTypes) {
    struct Case {
        const char* name;
        const char* source;
        const char* streams;
        const char* merged;
    };
    // State is replaced in any case: by the stream's text, or by NOTSTART when there is no match
    // or the state is not text. The source keeps its own url, so "u" stays although the stream has
    // "x". On a match, an absent playback_urls or remaining_milli is written as null, but a
    // negative remaining_milli is left out. The first stream of a name wins, so B is taken and not
    // C. Names compare by case, and a name that is not text matches nothing.
    const Case cases[] = {
        {"running, every column",
         R"({"source_name":"s","url":"u","state":"old"})",
         R"([{"stream_name":"s","url":"x","playback_urls":["p"],"state":"STREAMING","uptime":5,"recording":true,
             "remote_ip":"1.2.3.4","remote_port":9,"remaining_milli":7}])",
         R"({"source_name":"s","url":"u","state":"STREAMING","playback_urls":["p"],"uptime":5,"recording":true,)"
         R"("remote_ip":"1.2.3.4","remote_port":9,"remaining_milli":7})"},
        {"wrong types dropped, playback_urls and remaining_milli null",
         R"({"source_name":"s"})",
         R"([{"stream_name":"s","state":3,"uptime":-1,"recording":"yes","remote_ip":1,"remote_port":1.5}])",
         R"({"source_name":"s","state":"NOTSTART","playback_urls":null,"remaining_milli":null})"},
        {"negative remaining_milli not copied",
         R"({"source_name":"s"})",
         R"([{"stream_name":"s","state":"WAIT","playback_urls":"p","remaining_milli":-3}])",
         R"({"source_name":"s","state":"WAIT","playback_urls":"p"})"},
        {"first of two streams", R"({"source_name":"s"})",
         R"([{"stream_name":"x","state":"A"},{"stream_name":"s","state":"B"},{"stream_name":"s","state":"C"}])",
         R"({"source_name":"s","state":"B","playback_urls":null,"remaining_milli":null})"},
        {"no stream", R"({"source_name":"s","state":"X","url":"u"})", R"([{"stream_name":"S"}])",
         R"({"source_name":"s","state":"NOTSTART","url":"u"})"},
        {"name not a text", R"({"source_name":5})", R"([{"stream_name":5,"state":"A"}])",
         R"({"source_name":5,"state":"NOTSTART"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Wraps the one source in an array, because the join works on whole lists.
        json::array sources{json::parse(c.source)};
        // The sources are changed in place, while the streams are handed over as a temporary.
        zeri::ws::stream::update_state(sources, rows_of(c.streams));
        EXPECT_EQ(compact(sources.at(0)), c.merged);
    }
}

TEST(ConsoleLists, StreamNameBecomesSourceNameInItsPlace) {
    // The renamed member keeps its position in front of url and state, which the text comparison
    // would reveal. Rows without the member, with a name that is not text, or that are not objects
    // pass through untouched.
    auto rows = rows_of(R"([{"stream_name":"a","url":"u","state":"S"},{"url":"v"},{"stream_name":1},"x"])");
    zeri::ws::stream::change_stream_name_to_source_name(rows);
    EXPECT_EQ(compact(rows), R"([{"source_name":"a","url":"u","state":"S"},{"url":"v"},{"stream_name":1},"x"])");
}

TEST(ConsoleLists, ForwardInstancesMarkTheirForwardsAndTheLastWins) {
    // One forward has no stream_name and one has no forward_name, to try the join with missing
    // names. The state "OLD" shows that an earlier state does not survive when no instance
    // matches.
    auto forwards = rows_of(R"([{"forward_name":"f1","stream_name":"s"},{"forward_name":"f2","stream_name":"s"},
        {"forward_name":"f3","stream_name":"s","state":"OLD"},{"forward_name":"f4"},{"stream_name":"s"}])");
    // Both names have to match, and a missing name equals an empty one. For f1 the second instance
    // replaces the first, so the state is B, and its count of -1 becomes 0. The 7 in f2 is no text
    // and gives NOTSTART, and 1.5 and "3" count as 0. The f3 instance belongs to stream t, so that
    // forward gets NOTSTART and no instances member.
    const auto instances = rows_of(R"([
        {"forward_name":"f1","stream_name":"s","state":"A","instances":2},
        {"forward_name":"f1","stream_name":"s","state":"B","instances":-1},
        {"forward_name":"f2","stream_name":"s","state":7,"instances":1.5},
        {"forward_name":"f3","stream_name":"t","state":"C","instances":1},
        {"forward_name":"f4","stream_name":"","state":"D"},
        {"forward_name":"","stream_name":"s","state":"E","instances":"3"}])");
    zeri::ws::forward::update_state(forwards, instances);
    EXPECT_EQ(compact(forwards),
              R"([{"forward_name":"f1","stream_name":"s","state":"B","instances":0},)"
              R"({"forward_name":"f2","stream_name":"s","state":"NOTSTART","instances":0},)"
              R"({"forward_name":"f3","stream_name":"s","state":"NOTSTART"},)"
              R"({"forward_name":"f4","state":"D","instances":0},)"
              R"({"stream_name":"s","state":"E","instances":0}])");
}

// Bodies are not forwarded as they came. A new object is built with the members that the protocol
// knows, in a fixed order, or the first failing check is returned as a text.
TEST(ConsoleLists, ForwardBodiesAreRebuiltPerProtocol) {
    // Stands for the name in the URL of an edit. It is passed by pointer, and a null pointer means
    // that the name has to come from the body.
    const std::string path_name = "from path";
    struct Case {
        const char* body;
        // True for an edit. The path name then overrides the body's forward_name, which may also
        // be missing.
        bool change;
        const char* sent;  // nullptr: refused with `refusal`
        const char* refusal;
    };
    // The protocol is matched without regard to case, but the sender's spelling goes out, as
    // "SrtCaller" does. RTMP needs url and drops host and port, and the others tried need host and
    // port and drop url. Optional members of the wrong type are left out without a refusal, such
    // as the latency "1". The order of checks is stream_name, forward_name, protocol, then host
    // before port. An empty stream_name is allowed but an empty forward_name is not.
    const Case cases[] = {
        {R"({"forward_name":"f","stream_name":"s","protocol":"rtmp","url":"rtmp://x/a/b","ssl":false,"host":"h",
            "port":1,"fc":2,"x":1})",
         false, R"({"forward_name":"f","stream_name":"s","protocol":"rtmp","url":"rtmp://x/a/b","ssl":false})", ""},
        {R"({"bind_local_ip":"b","port":5000,"host":"h","protocol":"UDP","stream_name":"","forward_name":"f",
            "url":"u","send_buf_size":"9"})",
         false, R"({"forward_name":"f","stream_name":"","protocol":"UDP","host":"h","port":5000,"bind_local_ip":"b"})",
         ""},
        {R"({"forward_name":"f","stream_name":"s","protocol":"SrtCaller","host":"h","port":1,"latency":"1",
            "sndbuf":3,"fc":4})",
         false, R"({"forward_name":"f","stream_name":"s","protocol":"SrtCaller","host":"h","port":1,"sndbuf":3,"fc":4})",
         ""},
        {R"({"forward_name":"f","stream_name":"s","protocol":"srtlistener","host":"h","port":1,"latency":200})", false,
         R"({"forward_name":"f","stream_name":"s","protocol":"srtlistener","host":"h","port":1,"latency":200})", ""},
        {R"({"forward_name":"other","stream_name":"s","protocol":"RTMP","url":"u","ssl":"yes"})", true,
         R"({"forward_name":"from path","stream_name":"s","protocol":"RTMP","url":"u"})", ""},
        {R"({"stream_name":"s","protocol":"RTMP","url":"u"})", true,
         R"({"forward_name":"from path","stream_name":"s","protocol":"RTMP","url":"u"})", ""},
        // refusals, in the order of the checks
        {"[]", false, nullptr, "the property stream_name is missing"},
        {R"({"forward_name":"f","protocol":"UDP"})", false, nullptr, "the property stream_name is missing"},
        {R"({"stream_name":"s","protocol":"UDP"})", false, nullptr, "the property forward_name is missing"},
        {R"({"stream_name":"s","forward_name":"","protocol":"UDP"})", false, nullptr,
         "the property forward_name is invalid"},
        {R"({"stream_name":"s","forward_name":"f"})", false, nullptr, "the property protocol is missing"},
        {R"({"stream_name":"s","forward_name":"f","protocol":""})", false, nullptr, "the property protocol is invalid"},
        {R"({"stream_name":"s","forward_name":"f","protocol":"SRT"})", false, nullptr, "the property protocol is invalid"},
        {R"({"stream_name":"s","forward_name":"f","protocol":"udp","port":"1"})", false, nullptr,
         "the property host is missing"},
        {R"({"stream_name":"s","forward_name":"f","protocol":"udp","host":"h","port":"1"})", false, nullptr,
         "the property port is missing"},
        {R"({"stream_name":"s","forward_name":"f","protocol":"udp","host":"h","port":1.5})", false, nullptr,
         "the property port is missing"},
        {R"({"stream_name":"s","forward_name":"f","protocol":"udp","host":"h","port":-1})", false, nullptr,
         "the property port is missing"},
        {R"({"stream_name":"s","forward_name":"f","protocol":"rtmp"})", false, nullptr, "the property url is missing"},
        {R"({"stream_name":"s","protocol":"SRTCALLER","host":"h"})", true, nullptr, "the property port is missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto made = zeri::ws::forward::rebuild_forward(json::parse(c.body), c.change ? &path_name : nullptr);
        if (c.sent) {
            // Fatal, because the result is dereferenced next. The error text is printed to show
            // which check refused the body.
            ASSERT_TRUE(made) << made.error();
            EXPECT_EQ(compact(*made), c.sent);
        } else {
            // Fatal as well, since error() may be read only when there is no value.
            ASSERT_FALSE(made);
            EXPECT_EQ(made.error(), c.refusal);
        }
    }
}

TEST(ConsoleLists, SourcePropertiesCarryThePathName) {
    // One text is set here, the one used when the answer can not be read as an object with
    // properties.
    const zeri::ws::Texts texts{.not_json = "get source properties failed"};
    struct Case {
        const char* body;
        unsigned status;
        const char* reply;
    };
    // The name from the path wins over the stored one. It replaces the old value in its place, or
    // is added behind the other members. Missing or null data, and even a null body, still give an
    // object that holds just the name. Data that is an array, or a body that is one, is answered
    // with 500.
    const Case cases[] = {
        {R"({"code":200,"data":{"source_name":"old","url":"u"}})", 200,
         R"({"code":200,"data":{"source_name":"a b","url":"u"}})"},
        {R"({"code":200,"data":{"url":"u"}})", 200, R"({"code":200,"data":{"url":"u","source_name":"a b"}})"},
        {R"({"code":200})", 200, R"({"code":200,"data":{"source_name":"a b"}})"},
        {R"({"code":200,"data":null})", 200, R"({"code":200,"data":{"source_name":"a b"}})"},
        {"null", 200, R"({"code":200,"data":{"source_name":"a b"}})"},
        {R"({"code":200,"data":[1]})", 500, R"({"code":500,"message":"get source properties failed"})"},
        {"[1]", 500, R"({"code":500,"message":"get source properties failed"})"},
    };
    // The path value is encoded as "a%20b" and the expected replies hold "a b", so it has to be
    // decoded before it goes into the JSON.
    auto req = request(zeri::net::GET, "/v1/apps/a/sources/a%20b/properties", {{"app_name", "a"}, {"source_name", "a%20b"}});
    for (const auto& c : cases) {
        auto reply = zeri::ws::source::property_reply(json::parse(c.body), req, texts);
        EXPECT_EQ(reply.status, c.status) << c.body;
        EXPECT_EQ(reply.body, c.reply) << c.body;
    }
}

// ---- the handlers against a scripted REST peer -----------------------------------------------

struct Peer {
    // Records the requests and plays the scripted answers. Most tests create their own, so that
    // scripts and counts do not leak from one to the next.
    FakeEngine rest;
    // Scripts the answer for one GET path. The status defaults to 200, and scripting the same path
    // again gives it a new answer.
    void on_get(const std::string& path, std::string body, unsigned status = 200) {
        rest.on("GET", path, FakeReply{.status = status, .body = std::move(body)});
    }
    // Returns a copy in the order of arrival, so the result stays valid when the peer is cleared
    // afterwards.
    std::vector<RecordedRequest> got() const { return rest.requests(); }
};

// The name cam1 exists as a stream and as a source with different urls, so a reply shows which
// list its row came from. The name orphan is a stream without a source and appears only where
// streams are listed.
const char* const kStreams = R"({"code":200,"list":[
    {"stream_name":"cam1","url":"rtsp://a/1","playback_urls":["p1"],"state":"STREAMING","uptime":3,"recording":false,
     "remote_ip":"9.9.9.9","remote_port":5},
    {"stream_name":"orphan","url":"rtsp://a/9","state":"WAITING","uptime":1,"recording":true}]})";
// The name cam2 has no stream, cam1 has one, and the third name is not text. The list is not in
// name order, which makes sorting visible.
const char* const kSources = R"({"code":200,"list":[
    {"source_name":"cam2","url":"rtsp://b/2"},{"source_name":"cam1","url":"rtsp://c/1"},{"source_name":7}]})";

// Builds a new request for the app "live" on each call, so cases differ just in their query.
Response stream_list(Peer& p, std::string query) {
    auto req = request(zeri::net::GET, "/v1/apps/live/streams", {{"app_name", "live"}}, std::move(query));
    return run_at(root_of(p.rest), req, zeri::ws::stream::get_stream_list);
}

// Depending on source type and state, the list is built from sources joined with streams, or from
// the streams alone. The number of REST requests shows which of the two was taken.
TEST(ConsoleStreamList, RoadsByTypeAndState) {
    Peer p;
    p.on_get("/v1/apps/live/streams", kStreams);
    p.on_get("/v1/apps/live/sources", kSources);
    struct Case {
        const char* query;
        const char* list;       // the reply's list
        // Two when the sources are needed as well, one when the streams alone are enough.
        std::size_t requests;   // REST requests made
    };
    // Without a filter the sources are listed with their stream's state. "offline" keeps sources
    // that have a text name and no stream, so 7 drops out along with cam1. "online" lists the
    // streams and renames stream_name to source_name. "Offline" with a capital is no known state
    // and does not filter. EDGE and RTMP_PUSH list streams under stream_name, and EDGE ignores the
    // state. Sorted by source_name downwards, the 7 counts as empty and comes last.
    const Case cases[] = {
        {"",
         R"([{"source_name":"cam2","url":"rtsp://b/2","state":"NOTSTART"},)"
         R"({"source_name":"cam1","url":"rtsp://c/1","state":"STREAMING","playback_urls":["p1"],"uptime":3,)"
         R"("recording":false,"remote_ip":"9.9.9.9","remote_port":5,"remaining_milli":null},)"
         R"({"source_name":7,"state":"NOTSTART"}])",
         2},
        {"state=offline", R"([{"source_name":"cam2","url":"rtsp://b/2","state":"NOTSTART"}])", 2},
        {"state=online",
         R"([{"source_name":"cam1","url":"rtsp://a/1","playback_urls":["p1"],"state":"STREAMING","uptime":3,)"
         R"("recording":false,"remote_ip":"9.9.9.9","remote_port":5},)"
         R"({"source_name":"orphan","url":"rtsp://a/9","state":"WAITING","uptime":1,"recording":true}])",
         1},
        {"state=Offline&source_type=rtsp_pull&sort_by=source_name&sort_direction=down",
         R"([{"source_name":"cam2","url":"rtsp://b/2","state":"NOTSTART"},)"
         R"({"source_name":"cam1","url":"rtsp://c/1","state":"STREAMING","playback_urls":["p1"],"uptime":3,)"
         R"("recording":false,"remote_ip":"9.9.9.9","remote_port":5,"remaining_milli":null},)"
         R"({"source_name":7,"state":"NOTSTART"}])",
         2},
        {"source_type=edge&state=offline&sort_by=STREAM_NAME&sort_direction=UP",
         R"([{"stream_name":"cam1","url":"rtsp://a/1","playback_urls":["p1"],"state":"STREAMING","uptime":3,)"
         R"("recording":false,"remote_ip":"9.9.9.9","remote_port":5},)"
         R"({"stream_name":"orphan","url":"rtsp://a/9","state":"WAITING","uptime":1,"recording":true}])",
         1},
        {"source_type=RTMP_PUSH&sort_by=stream_name&sort_direction=down",
         R"([{"stream_name":"orphan","url":"rtsp://a/9","state":"WAITING","uptime":1,"recording":true},)"
         R"({"stream_name":"cam1","url":"rtsp://a/1","playback_urls":["p1"],"state":"STREAMING","uptime":3,)"
         R"("recording":false,"remote_ip":"9.9.9.9","remote_port":5}])",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        // Clears the record but not the scripts, which the following cases still need.
        p.rest.clear_requests();
        auto reply = stream_list(p, c.query);
        // Fatal, because the body of another status need not have the list that is read next.
        ASSERT_EQ(reply.status, 200u) << reply.body;
        auto body = json::parse(reply.body).as_object();
        EXPECT_EQ(compact(body.at("list")), c.list);
        EXPECT_EQ(p.rest.request_count(), c.requests);
    }
}

// The console's filter names are translated for each of the two REST requests, so both queries are
// compared as raw text.
TEST(ConsoleStreamList, FiltersGoOutEncodedUnderTheirKeys) {
    Peer p;
    p.on_get("/v1/apps/live/streams", kStreams);
    p.on_get("/v1/apps/live/sources", kSources);
    struct Case {
        const char* query;
        const char* streams;  // query of the stream request
        // Null means that the sources must not be asked at all, while an empty text means that
        // they are asked without a filter.
        const char* sources;  // of the source request; nullptr: none made
    };
    // The stream_name filter goes to the source request as source_name. For webrtc and gb28181 the
    // source_url filter goes to the streams as remote_ip, and gb28181 still sends it to the
    // sources as source_url. Values are decoded and encoded again: "a+b" leaves as "a%20b", and
    // the "%26" stays encoded, so it can not split the query.
    const Case cases[] = {
        {"", "", ""},
        {"stream_name=c%26d", "stream_name=c%26d", "source_name=c%26d"},
        {"stream_name=a&source_url=rtsp%3A%2F%2Fx", "stream_name=a&source_url=rtsp%3A%2F%2Fx",
         "source_name=a&source_url=rtsp%3A%2F%2Fx"},
        {"source_url=1.2&source_type=webrtc", "remote_ip=1.2", nullptr},
        {"source_url=1.2&source_type=gb28181", "remote_ip=1.2", "source_url=1.2"},
        {"source_url=a+b", "source_url=a%20b", "source_url=a%20b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        p.rest.clear_requests();
        ASSERT_EQ(stream_list(p, c.query).status, 200u);
        const auto got = p.got();
        // Fatal and exact, because the checks below read the requests by position, with the
        // streams first and the sources second.
        ASSERT_EQ(got.size(), c.sources ? 2u : 1u);
        EXPECT_EQ(got[0].path, "/v1/apps/live/streams");
        EXPECT_EQ(got[0].query, c.streams);
        EXPECT_EQ(got[0].header("Connection"), "close");
        if (c.sources) { EXPECT_EQ(got[1].query, c.sources); }
    }
}

// The two requests do not weigh the same: a stream list that fails is tolerated, but a source list
// that fails usually ends in an error.
TEST(ConsoleStreamList, FailuresOfEachRequest) {
    struct Case {
        const char* name;
        FakeReply streams;
        FakeReply sources;
        const char* query;
        unsigned status;
        const char* body;
    };
    // When the streams fail, the sources are still listed as NOTSTART, and two of the three remain
    // since the 7 has no text name. A 404 on the sources means an empty list, and its page and
    // totalPage are 0 and not 1. Other source failures give 500, be it no JSON, no list or no
    // answer. With state=online the sources are not needed, so their failure does not show, and
    // unreadable streams give an empty page.
    const Case cases[] = {
        {"streams fail, sources listed", {.status = 500}, {.body = kSources}, "state=offline", 200,
         R"({"code":200,"page":1,"totalPage":1,"totalCount":2,"list":[{"source_name":"cam2","url":"rtsp://b/2",)"
         R"("state":"NOTSTART"},{"source_name":"cam1","url":"rtsp://c/1","state":"NOTSTART"}]})"},
        {"sources 404 is an empty list", {.body = kStreams}, {.status = 404}, "", 200,
         R"({"code":200,"page":0,"totalPage":0,"totalCount":0,"list":[]})"},
        {"sources not json", {.body = kStreams}, {.body = "<html>"}, "", 500, R"({"code":500,"message":"get stream list fail"})"},
        {"sources without list", {.body = kStreams}, {.body = R"({"code":200})"}, "state=offline", 500,
         R"({"code":500,"message":"get stream list fail"})"},
        {"sources no answer", {.body = kStreams}, {.close_without_answer = true}, "", 500,
         R"({"code":500,"message":"get stream list fail"})"},
        {"online needs no sources", {.body = "nope"}, {.close_without_answer = true}, "state=online", 200,
         R"({"code":200,"page":0,"totalPage":0,"totalCount":0,"list":[]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new peer for each case, so that no script or recorded request carries over.
        Peer p;
        p.rest.on("GET", "/v1/apps/live/streams", c.streams);
        p.rest.on("GET", "/v1/apps/live/sources", c.sources);
        auto reply = stream_list(p, c.query);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
    }
    // nothing listening: both requests fail
    FakeEngine gone_holder;
    auto req = request(zeri::net::GET, "/v1/apps/live/streams", {{"app_name", "live"}});
    // With nothing listening, the outcome is that of the source list failing, so the tolerated
    // stream failure does not hide it.
    auto reply = run_at(fmt::format("http://127.0.0.1:{}/", closed_port()), req, zeri::ws::stream::get_stream_list);
    EXPECT_EQ(reply.body, R"({"code":500,"message":"get stream list fail"})");
}

// Paging is tried on a list that comes from the streams alone, so the rows are known exactly.
TEST(ConsoleStreamList, PagesAndRefusals) {
    Peer p;
    json::array many;
    // Names run from s01 to s45, so the first name on a page tells its offset directly.
    for (int i = 1; i <= 45; ++i) many.push_back(json::object{{"stream_name", fmt::format("s{:02}", i)}});
    p.on_get("/v1/apps/live/streams", compact(json::object{{"code", 200}, {"list", many}}));
    struct Case {
        const char* query;
        int page, total_page;
        const char* first;
        std::size_t rows;
    };
    // The default is 20 rows, so 45 rows make 3 pages. Page 9 is cut back to page 3, which starts
    // at s41 and holds 5 rows. Zero, "abc", -2 and 65536 fall back to the defaults. "%2B5" decodes
    // to "+5" and gives 9 pages. With 44 per page, the second page holds just s45.
    const Case cases[] = {
        {"source_type=EDGE&page=9", 3, 3, "s41", 5},
        {"source_type=EDGE", 1, 3, "s01", 20},
        {"source_type=EDGE&page=0&count_per_page=0", 1, 3, "s01", 20},
        {"source_type=EDGE&page=abc&count_per_page=%2B5", 1, 9, "s01", 5},
        {"source_type=EDGE&page=-2&count_per_page=65536", 1, 3, "s01", 20},
        {"source_type=EDGE&page=2&count_per_page=44", 2, 2, "s45", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto reply = stream_list(p, c.query);
        auto body = json::parse(reply.body).as_object();
        EXPECT_EQ(body.at("page"), c.page);
        EXPECT_EQ(body.at("totalPage"), c.total_page);
        // The total counts all rows before paging, so it stays 45 whichever page is asked for.
        EXPECT_EQ(body.at("totalCount"), 45);
        EXPECT_EQ(body.at("list").as_array().size(), c.rows);
        EXPECT_EQ(body.at("list").as_array().at(0).at("stream_name"), c.first);
    }
    // a key given twice is the query reader's 400; a dot segment is refused before anything goes out
    p.rest.clear_requests();
    EXPECT_EQ(stream_list(p, "page=1&page=2").status, 400u);
    // The app name is ".." in encoded form. Put into the REST path it would act as a step up, so
    // it must be refused even though the raw text shows no dots.
    auto req = request(zeri::net::GET, "/v1/apps/%2E%2E/streams", {{"app_name", "%2E%2E"}});
    auto dots = run_at(root_of(p.rest), req, zeri::ws::stream::get_stream_list);
    EXPECT_EQ(dots.body, msg(400, "invalid request!"));
    // Covers both refusals above, because the record was cleared before the first of them.
    EXPECT_EQ(p.rest.request_count(), 0u);
}

// The counterpart of stream_list for forwards, again with the app "live" and a new request for
// each call.
Response forward_list(Peer& p, std::string query) {
    auto req = request(zeri::net::GET, "/v1/apps/live/forwards", {{"app_name", "live"}}, std::move(query));
    return run_at(root_of(p.rest), req, zeri::ws::forward::get_forward_list);
}

// The forwards and their running instances come from two REST lists and are joined by both names
// before sorting and paging.
TEST(ConsoleForwardList, JoinsInstancesAndBuildsBothQueries) {
    Peer p;
    // The rows are in the order b, a, with urls that sort the other way round, so the reply shows
    // that the sort was applied.
    p.on_get("/v1/apps/live/forwards", R"({"code":200,"list":[
        {"forward_name":"b","stream_name":"s","protocol":"RTMP","url":"rtmp://2"},
        {"forward_name":"a","stream_name":"s","protocol":"RTMP","url":"rtmp://1"}]})");
    p.on_get("/v1/apps/live/forwardInstances",
             R"({"code":200,"list":[{"forward_name":"a","stream_name":"s","state":"RUNNING","instances":1}]})");
    // The protocol is given in lower case and has to go out as RTMP. The sort keys are for the
    // console alone and must not appear in either REST query.
    auto reply = forward_list(p, "protocol=rtmp&stream_name=s&target_host=h%2F1&sort_by=url&sort_direction=up");
    ASSERT_EQ(reply.status, 200u) << reply.body;
    // Only "a" has an instance, so "b" is listed as NOTSTART without an instances member.
    EXPECT_EQ(reply.body,
              R"({"code":200,"page":1,"totalPage":1,"totalCount":2,"list":[)"
              R"({"forward_name":"a","stream_name":"s","protocol":"RTMP","url":"rtmp://1","state":"RUNNING","instances":1},)"
              R"({"forward_name":"b","stream_name":"s","protocol":"RTMP","url":"rtmp://2","state":"NOTSTART"}]})");
    const auto got = p.got();
    ASSERT_EQ(got.size(), 2u);
    // The whole target is compared, so the order of the filters is fixed too. The slash in the
    // host has to stay encoded as "%2F".
    EXPECT_EQ(got[0].target, "/v1/apps/live/forwards?protocol=RTMP&stream_name=s&target_host=h%2F1");
    EXPECT_EQ(got[1].target, "/v1/apps/live/forwardInstances?protocol=RTMP&stream_name=s&target_host=h%2F1");

    p.rest.clear_requests();
    EXPECT_EQ(forward_list(p, "").status, 200u);
    // Without any filter the protocol key is still sent, with an empty value, while the other
    // filters are left out.
    EXPECT_EQ(p.got().at(0).target, "/v1/apps/live/forwards?protocol=");
}

// The forwards are asked first, and most of their failures end the call. The instances only add
// state, so a failure there costs no rows.
TEST(ConsoleForwardList, FailuresOfEachRequest) {
    struct Case {
        const char* name;
        FakeReply forwards;
        FakeReply instances;
        unsigned status;
        const char* body;
        // One means that the call ended before the instances were asked for.
        std::size_t requests;
    };
    // A 404 on the forwards counts as an empty list and not as a failure, so the instances are
    // still requested and the count is 2. When the instances fail, the forward is listed as
    // NOTSTART.
    const Case cases[] = {
        {"forwards 400", {.status = 400}, {}, 500, R"({"code":500,"message":"get forward list fail"})", 1},
        {"forwards not json", {.body = "x"}, {}, 500, R"({"code":500,"message":"get forward list fail"})", 1},
        {"forwards list not array", {.body = R"({"list":{}})"}, {}, 500,
         R"({"code":500,"message":"get forward list fail"})", 1},
        {"forwards 404", {.status = 404}, {}, 200, R"({"code":200,"page":0,"totalPage":0,"totalCount":0,"list":[]})",
         2},
        {"instances fail", {.body = R"({"list":[{"forward_name":"f","stream_name":"s"}]})"}, {.status = 404}, 200,
         R"({"code":200,"page":1,"totalPage":1,"totalCount":1,"list":[{"forward_name":"f","stream_name":"s","state":"NOTSTART"}]})",
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Peer p;
        p.rest.on("GET", "/v1/apps/live/forwards", c.forwards);
        p.rest.on("GET", "/v1/apps/live/forwardInstances", c.instances);
        auto reply = forward_list(p, "protocol=UDP");
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        EXPECT_EQ(p.rest.request_count(), c.requests);
    }
}

// The ids, addresses and states are arranged so that sorting by address or by state moves d2 to
// the front, while sorting by id does not. One heartbeat is set, and the other times are 0.
const char* const kDevices = R"({"code":200,"list":[
    {"device_id":"d1","external_ip":"10.0.0.2","state":"online","vendor":"v","latest_heartbeat":1,"latest_regist":0,"update_time":0,"first_regist_time":0},
    {"device_id":"d2","external_ip":"10.0.0.1","state":"offline","vendor":"v","latest_heartbeat":0,"latest_regist":0,"update_time":0,"first_regist_time":0},
    {"device_id":"d3","external_ip":"10.0.0.3","state":"online","vendor":"v","latest_heartbeat":0,"latest_regist":0,"update_time":0,"first_regist_time":0}]})";

// The state filter, time texts, sorting and paging happen in the console, while the id and address
// filters are left to the peer.
TEST(ConsoleDeviceList, FiltersConvertsSortsAndPages) {
    zeri::test::ScopedTz utc("UTC");
    Peer p;
    p.on_get("/v1/gb28181/devices", kDevices);
    // Shares the peer by reference, so answers scripted later in the test also apply to later
    // calls.
    auto list = [&](std::string query) {
        auto req = request(zeri::net::GET, "/v1/gb28181/devices", {}, std::move(query));
        return run_at(root_of(p.rest), req, zeri::ws::device::get_device_list);
    };
    struct Case {
        const char* query;
        const char* ids;
        // What the peer must receive. State, sort and page keys are absent from it.
        const char* rest_query;
    };
    // The state words match in lower case only, so "ONLINE" filters nothing. The peer returns the
    // same rows whatever it is asked, so the id and address cases show all three rows and are
    // judged by the query sent. An empty device_id is left out of that query. Sorted by state, d2
    // is first as offline, and d1 and d3 keep their order. With two rows per page, page 2 holds
    // d3.
    const Case cases[] = {
        {"", "d1 d2 d3", ""},
        {"state=online", "d1 d3", ""},
        {"state=offline", "d2", ""},
        {"state=ONLINE", "d1 d2 d3", ""},
        {"device_id=d%201", "d1 d2 d3", "device_id=d%201"},
        {"device_ip=10.0", "d1 d2 d3", "device_ip=10.0"},
        {"device_id=&device_ip=10", "d1 d2 d3", "device_ip=10"},
        {"device_id=3&device_ip=10", "d1 d2 d3", "device_id=3&device_ip=10"},
        {"sort_by=device_ip&sort_direction=up", "d2 d1 d3", ""},
        {"sort_by=DEVICE_ID&sort_direction=down", "d3 d2 d1", ""},
        {"sort_by=state&sort_direction=UP", "d2 d1 d3", ""},
        {"sort_by=state", "d1 d2 d3", ""},
        {"count_per_page=2&page=2", "d3", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        p.rest.clear_requests();
        auto reply = list(c.query);
        ASSERT_EQ(reply.status, 200u);
        std::string ids;
        // Kept in a named variable because the loop below walks an array inside it. A temporary
        // would be gone before the first row is read.
        const auto parsed = json::parse(reply.body);
        for (const auto& row : parsed.at("list").as_array())
            ids += (ids.empty() ? "" : " ") + std::string(row.at("device_id").as_string());
        EXPECT_EQ(ids, c.ids);
        EXPECT_EQ(p.got().at(0).query, c.rest_query);
    }
    // Copies the row out of the temporary document. The first device is the one with a heartbeat
    // set, so it shows a converted time beside the empty ones.
    auto first = json::parse(list("").body).at("list").at(0);
    EXPECT_EQ(compact(first),
              R"({"device_id":"d1","external_ip":"10.0.0.2","state":"online","vendor":"v",)"
              R"("latest_heartbeat":"1970-01-01 00:00:01","latest_regist":"","update_time":"","first_regist_time":""})");

    // ten per page by default
    json::array many;
    // With 25 rows and ten per page there are 3 pages, the last with 5 rows. Page 9 is cut back to
    // page 3.
    for (int i = 0; i < 25; ++i) many.push_back(json::object{{"device_id", fmt::format("x{:02}", i)}});
    p.on_get("/v1/gb28181/devices", compact(json::object{{"code", 200}, {"list", many}}));
    for (auto [query, page, rows] : {std::tuple{"page=3", 3, 5}, {"page=9", 3, 5}, {"", 1, 10}}) {
        auto body = json::parse(list(query).body);
        EXPECT_EQ(body.at("page"), page) << query;
        EXPECT_EQ(body.at("totalPage"), 3);
        EXPECT_EQ(body.at("list").as_array().size(), static_cast<std::size_t>(rows)) << query;
    }

    // every REST failure is an empty page
    for (const FakeReply& bad : {FakeReply{.status = 404}, FakeReply{.status = 500}, FakeReply{.body = "x"},
                                 FakeReply{.body = R"({"list":1})"}, FakeReply{.close_without_answer = true}}) {
        p.rest.set_default(bad);
        // The path already has a scripted list from the steps above, so it has to be scripted
        // again for the failure to be seen.
        p.rest.on("GET", "/v1/gb28181/devices", bad);
        // Unlike the stream and forward lists, this one does not report a failure: the reply is
        // code 200 with page 0 and no rows.
        EXPECT_EQ(list("").body, R"({"code":200,"page":0,"totalPage":0,"totalCount":0,"list":[]})");
    }
}

// Channels have no state of their own in the reply. It comes from the application's streams,
// joined by device and channel id.
TEST(ConsoleChannelList, JoinsTheApplicationsStreams) {
    zeri::test::ScopedTz utc("UTC");
    Peer p;
    // A stream belongs to a channel when its name is the device id, an underscore and the channel
    // id. "dev_c2" therefore marks c2, and "other_c1" belongs to another device and must not mark
    // c1.
    p.on_get("/v1/apps/gb/streams", R"({"code":200,"list":[
        {"stream_name":"other_c1","state":"STREAMING"},
        {"stream_name":"dev_c2","state":"STREAMING","playback_urls":["u"],"uptime":4,"remote_ip":"1.1.1.1","remote_port":2}]})");
    // The third row has no id. It can not match a stream, and it shows how such rows fare under
    // filters and sorting.
    p.on_get("/v1/gb28181/devices/dev/channels", R"({"code":200,"list":[
        {"device_id":"c1","name":"one","update_time":0},
        {"device_id":"c2","name":"two","update_time":1},
        {"name":"no id","update_time":"x"}]})");
    auto list = [&](std::string query) {
        auto req = request(zeri::net::GET, "/v1/apps/gb/gb28181/devices/dev/channels",
                           {{"app_name", "gb"}, {"device_id", "dev"}}, std::move(query));
        return run_at(root_of(p.rest), req, zeri::ws::channel::get_channel_list);
    };
    // The expected rows are spelled once and put together per case, so that the cases differ just
    // in selection and order.
    const std::string c1 = R"({"device_id":"c1","name":"one","update_time":"","state":"NOTSTART"})";
    const std::string c2 = R"({"device_id":"c2","name":"two","update_time":"1970-01-01 00:00:01","state":"STREAMING",)"
                           R"("playback_urls":["u"],"uptime":4,"remote_ip":"1.1.1.1","remote_port":2,"remaining_milli":null})";
    const std::string noid = R"({"name":"no id","update_time":"x","state":"NOTSTART"})";
    struct Case {
        const char* query;
        std::string list;
        const char* streams_query;
        const char* channels_query;
    };
    // "online" keeps c2 and "offline" keeps c1, while the row without an id is dropped by both
    // although it shows NOTSTART. "Online" is no known word and filters nothing. The filter
    // channel_id=c goes to the streams as stream_name=dev_c. Sorted by id downwards the missing id
    // counts as empty and is last. Sorted by state downwards, STREAMING precedes NOTSTART and
    // equal rows keep their order.
    const Case cases[] = {
        {"", "[" + c1 + "," + c2 + "," + noid + "]", "", ""},
        {"state=online", "[" + c2 + "]", "", ""},
        {"state=offline", "[" + c1 + "]", "", ""},
        {"state=Online", "[" + c1 + "," + c2 + "," + noid + "]", "", ""},
        {"channel_id=c", "[" + c1 + "," + c2 + "," + noid + "]", "stream_name=dev_c", "channel_id=c"},
        {"sort_by=channel_id&sort_direction=down", "[" + c2 + "," + c1 + "," + noid + "]", "", ""},
        {"sort_by=STATE&sort_direction=DOWN", "[" + c2 + "," + c1 + "," + noid + "]", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        p.rest.clear_requests();
        auto reply = list(c.query);
        ASSERT_EQ(reply.status, 200u) << reply.body;
        EXPECT_EQ(compact(json::parse(reply.body).at("list")), c.list);
        const auto got = p.got();
        // Both lists are asked in each case, the streams first, whichever state is wanted.
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].path, "/v1/apps/gb/streams");
        EXPECT_EQ(got[0].query, c.streams_query);
        EXPECT_EQ(got[1].query, c.channels_query);
    }

    // Without streams no channel counts as running, so "online" gives an empty list and not an
    // error.
    p.rest.on("GET", "/v1/apps/gb/streams", FakeReply{.status = 500});
    EXPECT_EQ(compact(json::parse(list("state=online").body).at("list")), "[]");
    // The channel list itself is stricter: a 404 is an empty page, but a body that is not JSON
    // gives an error.
    p.rest.on("GET", "/v1/gb28181/devices/dev/channels", FakeReply{.status = 404});
    EXPECT_EQ(list("").body, R"({"code":200,"page":0,"totalPage":0,"totalCount":0,"list":[]})");
    p.rest.on("GET", "/v1/gb28181/devices/dev/channels", FakeReply{.body = "x"});
    EXPECT_EQ(list("").body, R"({"code":500,"message":"get channel list fail"})");
}

// ---- batches ---------------------------------------------------------------------------------

TEST(ConsoleBatch, OneRequestPerNameInOrderWhateverEachAnswers) {
    Peer p;
    // The first name is answered with 404, which must neither stop the batch nor show in the
    // reply.
    p.rest.on("PUT", "/v1/apps/live/streams/a/stop", FakeReply{.status = 404, .body = "gone"});
    // The target is built from the prefix with the app name filled in, then one name, then the
    // suffix. For "a" that gives /v1/apps/live/streams/a/stop.
    const zeri::ws::stream::Batch batch{zeri::net::PUT, "v1/apps/{app_name}/streams/", "/stop", "all sent",
                                        "zeri::ws::test"};
    struct Case {
        const char* body;
        unsigned status;
        // Expected requests in order. Empty both for an empty batch and for a refused one, so the
        // status has to tell them apart.
        std::vector<std::string> targets;
    };
    // A name given twice is sent twice. Names in the body are plain text, so they are encoded
    // here: "x/y" becomes "x%2Fy" and "%2F" becomes "%252F". An empty name is sent too and leaves
    // two slashes in a row. The whole body is checked before the first request, so ["a",1] and
    // ["a",".."] send nothing, not even the "a".
    const Case cases[] = {
        {R"(["a","b","a"])", 200, {"/v1/apps/live/streams/a/stop", "/v1/apps/live/streams/b/stop",
                                    "/v1/apps/live/streams/a/stop"}},
        {R"(["x/y","c d","", "%2F"])", 200,
         {"/v1/apps/live/streams/x%2Fy/stop", "/v1/apps/live/streams/c%20d/stop", "/v1/apps/live/streams//stop",
          "/v1/apps/live/streams/%252F/stop"}},
        {"[]", 200, {}},
        {R"(["a",1])", 400, {}},
        {R"({"names":["a"]})", 400, {}},
        {"a,b", 400, {}},
        {"", 400, {}},
        {R"(["a",".."])", 400, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        p.rest.clear_requests();
        auto req = request(zeri::net::PUT, "/v1/apps/live/streams/stop/batch", {{"app_name", "live"}}, "", c.body);
        auto reply = run_at(root_of(p.rest), req, [&](Request& r) { return zeri::ws::stream::run_batch(batch, r); });
        EXPECT_EQ(reply.status, c.status);
        // The text is checked on success alone. For a refusal the status and the absence of
        // requests are what the cases fix.
        if (c.status == 200) { EXPECT_EQ(reply.body, msg(200, "all sent")); }
        std::vector<std::string> targets;
        for (const auto& r : p.got()) {
            targets.push_back(r.target);
            EXPECT_EQ(r.method, "PUT");
            // The requests have no body but still carry the JSON content type.
            EXPECT_EQ(r.body, "");
            EXPECT_EQ(r.header("Content-type"), "application/json");
        }
        EXPECT_EQ(targets, c.targets);
    }
    // With no server at all each request fails, and the reply is still the success text: it says
    // that the names were sent, not that they were accepted.
    auto down = request(zeri::net::PUT, "/", {{"app_name", "live"}}, "", R"(["a","b","c"])");
    auto reply = run_at(fmt::format("http://127.0.0.1:{}/", closed_port()), down,
                        [&](Request& r) { return zeri::ws::stream::run_batch(batch, r); });
    EXPECT_EQ(reply.body, msg(200, "all sent"));
}

// ---- recording search ------------------------------------------------------------------------

TEST(ConsoleRecording, LocalOrRemoteServerAndItsReplies) {
    // Two peers with different answers, so the reply and the counts both tell which server was
    // asked.
    Peer local, remote;
    const std::string records = R"({"code":200,"list":[{"file_name":"b","file_path":"p","duration":1,"break_duration":0},
        {"file_name":"a","file_path":"q","duration":2,"break_duration":3}]})";
    local.on_get("/v1/apps/live/streams/cam/recording", records);
    // The remote list is an object and not an array, and it has to come back as an empty list.
    // That keeps the remote reply distinct from the local one.
    remote.on_get("/v1/apps/live/streams/cam/recording", R"({"code":200,"list":{}})");
    auto find = [&](std::string query) {
        auto req = request(zeri::net::GET, "/v1/apps/live/streams/cam/recording",
                           {{"app_name", "live"}, {"stream_name", "cam"}}, std::move(query));
        return run_at(root_of(local.rest), req, zeri::ws::stream::find_recording);
    };
    // The four required parameters. The cases append to it, which puts any repeated key behind the
    // first one.
    const std::string q = "date=20240101&start_time=00:00:00&end_time=01:00:00&file_format=ts";
    struct Case {
        std::string query;
        unsigned status;
        std::string body;
        // Checked against the request counts of both peers, so a refused query must reach neither.
        int where;  // 0 none, 1 local, 2 remote
    };
    const std::string listed = R"({"code":200,"list":[{"file_name":"b","file_path":"p","duration":1,"break_duration":0},)"
                               R"({"file_name":"a","file_path":"q","duration":2,"break_duration":3}]})";
    // The remote server is used only when both a non-empty remote_ip and a port are given. Either
    // one alone leads to the local server. The port must lie within 1 to 65535 and is checked even
    // without a remote_ip, as "port=x" shows. A host with an encoded "@" is refused. Required keys
    // are checked in the order date, start_time, end_time, file_format, and an empty value counts
    // as given. A repeated key is refused.
    const Case cases[] = {
        {q, 200, listed, 1},
        {q + "&remote_ip=127.0.0.1", 200, listed, 1},
        {q + fmt::format("&port={}", remote.rest.port()), 200, listed, 1},
        {q + fmt::format("&remote_ip=&port={}", remote.rest.port()), 200, listed, 1},
        {q + fmt::format("&remote_ip=127.0.0.1&port={}", remote.rest.port()), 200, R"({"code":200,"list":[]})", 2},
        {q + fmt::format("&remote_ip=localhost&port={}", remote.rest.port()), 200, R"({"code":200,"list":[]})", 2},
        {q + fmt::format("&remote_ip=a%40b&port={}", remote.rest.port()), 400, msg(400, "invalid request!"), 0},
        {q + "&remote_ip=127.0.0.1&port=0", 400, "", 0},
        {q + "&remote_ip=127.0.0.1&port=65536", 400, "", 0},
        {q + "&port=x", 400, "", 0},
        {q + "&port=1&port=2", 400, "", 0},
        {q + "&date=1", 400, "", 0},
        {"start_time=1&end_time=1", 400, msg(400, "the query parameter date is missing"), 0},
        {"date=&end_time=1&file_format=", 400, msg(400, "the query parameter start_time is missing"), 0},
        {"date=&start_time=&file_format=", 400, msg(400, "the query parameter end_time is missing"), 0},
        {"date=&start_time=&end_time=", 400, msg(400, "the query parameter file_format is missing"), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        local.rest.clear_requests();
        remote.rest.clear_requests();
        auto reply = find(c.query);
        EXPECT_EQ(reply.status, c.status);
        // An empty expected body means that the case fixes just the status.
        if (!c.body.empty()) { EXPECT_EQ(reply.body, c.body); }
        EXPECT_EQ(local.rest.request_count(), c.where == 1 ? 1u : 0u);
        EXPECT_EQ(remote.rest.request_count(), c.where == 2 ? 1u : 0u);
        // Selects the peer whose record is read next. For a refused case this choice has no
        // effect, as the check behind it is skipped.
        const auto& asked = c.where == 2 ? remote : local;
        // The four parameters go out in a fixed order with their colons encoded. The remote_ip and
        // port choose the server and are not forwarded.
        if (c.where) { EXPECT_EQ(asked.got().at(0).query, "date=20240101&start_time=00%3A00%3A00&end_time=01%3A00%3A00&file_format=ts"); }
    }
    struct Reply {
        FakeReply rest;
        unsigned status;
        const char* body;
    };
    // A 404 has its own text and a 409 falls back to 500. A body that is not JSON has a text that
    // differs from the 409 one by a space after the comma. A JSON body that is not an object is no
    // error and gives an empty list.
    const Reply replies[] = {
        {{.status = 404}, 404, R"({"code":404,"message":"the stream referred is not exist!"})"},
        {{.status = 409}, 500, R"({"code":500,"message":"find recording fail,internal error!"})"},
        {{.body = "x"}, 500, R"({"code":500,"message":"find recording fail, internal error"})"},
        {{.body = "[1]"}, 200, R"({"code":200,"list":[]})"},
    };
    for (const auto& r : replies) {
        local.rest.on("GET", "/v1/apps/live/streams/cam/recording", r.rest);
        auto reply = find(q);
        EXPECT_EQ(reply.status, r.status);
        EXPECT_EQ(reply.body, r.body);
    }
}

// ---- what the forwarder gained for these routes ------------------------------------------------

namespace console_lists_rows {

namespace fw = zeri::ws;

// Runs the forwarder on a route made up in this test, without looking anything up in the console's
// table.
Response run_row(const fw::Route& route, Request& req, const FakeEngine& peer) {
    return run_at(root_of(peer), req, [&](Request& r) { return zeri::relay::run(fw::kRest, route, r); });
}

// Passes the peer's own words on for 400 and 409. The body has to be JSON and is otherwise left
// alone, and on success the fixed text "added" is the answer.
const fw::Route kPassOn{.method = zeri::net::POST, .pattern = "/v1/plans", .ok_body = zeri::relay::OkBody::Skipped,
                        .texts = {.ok = "added", .failed = "add failed", .not_found = "no plan"},
                        .body = fw::Body::Checked, .invalid_body = "the request body is invalid!", .peer_words = zeri::relay::PeerWords::Passed};
// A list route that answers HTTP 200 even when the peer's body is not JSON, with the failure only
// in the code of the body.
const fw::Route kListOk{.pattern = "/v1/plans", .kind = fw::Kind::List,
                        .texts = {.not_json = "list failed", .failed = "list failed,internal error"},
                        .not_json = zeri::relay::NotJson::InCode};
// Has a text for a REST 400 but none for 404, so the two can be compared in the cases below.
const fw::Route kInvalid{.method = zeri::net::PUT, .pattern = "/v1/plans", .ok_body = zeri::relay::OkBody::Skipped,
                         .texts = {.ok = "started", .failed = "start failed", .invalid = "the property is invalid"}};

// Keeps a single member and adds the name from the path, so the test sees both that other members
// are dropped and that the request is available. The error is a view of a literal, which stays
// valid after the return.
std::expected<json::value, std::string_view> keep_a(const json::value& body, const Request& req) {
    if (!body.is_object() || !body.as_object().contains("a")) return std::unexpected("no a");
    return json::object{{"a", body.at("a")}, {"from", req.param("name")}};
}
// The body sent to the peer is whatever keep_a returns, and its error becomes the text of a 400.
// No text is set for a body that is not JSON, so the general "invalid request!" applies.
const fw::Route kRebuilt{.method = zeri::net::POST, .pattern = "/v1/plans/{name}", .ok_body = zeri::relay::OkBody::Skipped,
                         .texts = {.ok = "done", .failed = "failed"}, .body = fw::Body::Rebuilt,
                         .rebuild = keep_a};

TEST(ConsoleRows, PassedOnRefusalsListsThatAnswer200AndRebuiltBodies) {
    struct Case {
        const char* name;
        // Points at one of the routes above, which live as long as the program does.
        const fw::Route* route;
        const char* body;
        FakeReply rest;
        unsigned status;
        const char* reply;
    };
    // A passed-on body is read and written anew: just code and message remain, in that order, and
    // a code of 7 is kept beside HTTP 409. It must have a text message, a code that is neither
    // negative nor as large as 65536, and no key twice. Otherwise the route's failure text goes
    // out with 500. A 404 or 500 is not passed on even when its body is well formed.
    const Case cases[] = {
        {"400 passed on", &kPassOn, "{}", {.status = 400, .body = R"({"message":"重叠","code":400,"x":1})"}, 400,
         R"({"code":400,"message":"重叠"})"},
        {"409 passed on with its own code", &kPassOn, "{}", {.status = 409, .body = R"({"code":7,"message":"m"})"}, 409,
         R"({"code":7,"message":"m"})"},
        {"409 not a SimpleMessage", &kPassOn, "{}", {.status = 409, .body = R"({"code":-1,"message":"m"})"}, 500,
         R"({"code":500,"message":"add failed"})"},
        {"409 with a key given twice", &kPassOn, "{}", {.status = 409, .body = R"({"code":409,"message":"m","code":7})"},
         500, R"({"code":500,"message":"add failed"})"},
        {"400 code too large", &kPassOn, "{}", {.status = 400, .body = R"({"code":65536,"message":"m"})"}, 500,
         R"({"code":500,"message":"add failed"})"},
        {"400 message not text", &kPassOn, "{}", {.status = 400, .body = R"({"code":400,"message":1})"}, 500,
         R"({"code":500,"message":"add failed"})"},
        {"400 not json", &kPassOn, "{}", {.status = 400, .body = "bad"}, 500, R"({"code":500,"message":"add failed"})"},
        {"404 keeps its text", &kPassOn, "{}", {.status = 404, .body = R"({"code":404,"message":"m"})"}, 404,
         R"({"code":404,"message":"no plan"})"},
        {"500 not passed on", &kPassOn, "{}", {.status = 500, .body = R"({"code":500,"message":"m"})"}, 500,
         R"({"code":500,"message":"add failed"})"},
        {"body not json", &kPassOn, "{", {}, 400, R"({"code":400,"message":"the request body is invalid!"})"},
        {"list not json answers 200", &kListOk, "", {.body = "<html>"}, 200, R"({"code":500,"message":"list failed"})"},
        {"list without list", &kListOk, "", {.body = R"({"code":200})"}, 200, R"({"code":200,"list":null})"},
        {"list 500", &kListOk, "", {.status = 500}, 500, R"({"code":500,"message":"list failed,internal error"})"},
        {"400 with a text", &kInvalid, "", {.status = 400}, 400, R"({"code":400,"message":"the property is invalid"})"},
        {"404 without a text", &kInvalid, "", {.status = 404}, 500, R"({"code":500,"message":"start failed"})"},
        {"rebuilt refused", &kRebuilt, R"({"b":1})", {}, 400, R"({"code":400,"message":"no a"})"},
        {"rebuilt not json", &kRebuilt, "{", {}, 400, R"({"code":400,"message":"invalid request!"})"},
    };
    FakeEngine peer;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before each run, so the cases refused by the console have a peer ready as well and
        // their 400 must come from the body check.
        peer.set_default(c.rest);
        peer.clear_requests();
        // The same path and name are used for all routes, including those without a placeholder.
        // The name matters to the rebuilt route alone.
        auto req = request(c.route->method, "/v1/plans/n", {{"name", "n"}}, "", c.body);
        auto reply = run_row(*c.route, req, peer);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.reply);
    }
    // Back to a plain answer, since the last case left its own. The record is cleared so that the
    // first request read below is the one sent here.
    peer.set_default(FakeReply{});
    peer.clear_requests();
    auto req = request(zeri::net::POST, "/v1/plans/n", {{"name", "n"}}, "", R"({"z":0,"a":[1,"x"]})");
    EXPECT_EQ(run_row(kRebuilt, req, peer).body, msg(200, "done"));
    // Member z is gone, a keeps its array, and "from" holds the name from the path.
    EXPECT_EQ(peer.requests().at(0).body, R"({"a":[1,"x"],"from":"n"})");
}

// Guards the joining of the route families into one table: a family that is left out, or a row
// that is registered twice, fails here.
TEST(ConsoleRows, EveryRouteOfTheseFamiliesIsInTheConsoleTable) {
    // The list is written out by hand and not taken from the families' own tables, so that a row
    // lost there is noticed. A new route of these families needs an entry here to be covered.
    const std::pair<zeri::net::Method, std::string_view> expected[] = {
        {zeri::net::POST, "/v1/apps/{app_name}/source"},
        {zeri::net::PUT, "/v1/apps/{app_name}/sources/{source_name}"},
        {zeri::net::DELETE, "/v1/apps/{app_name}/sources/{source_name}"},
        {zeri::net::DELETE, "/v1/apps/{app_name}/sources"},
        {zeri::net::GET, "/v1/apps/{app_name}/sources"},
        {zeri::net::GET, "/v1/apps/{app_name}/sources/{source_name}/properties"},
        {zeri::net::POST, "/v1/apps/{app_name}/sources/{source_name}/properties"},
        {zeri::net::PUT, "/v1/apps/{app_name}/sources/{source_name}/start"},
        {zeri::net::PUT, "/v1/apps/{app_name}/sources/start/batch"},
        {zeri::net::GET, "/v1/apps/{app_name}/streams"},
        {zeri::net::PUT, "/v1/apps/{app_name}/streams/{stream_name}/stop"},
        {zeri::net::PUT, "/v1/apps/{app_name}/streams/stop/batch"},
        {zeri::net::PUT, "/v1/apps/{app_name}/streams/{stream_name}/record/start"},
        {zeri::net::PUT, "/v1/apps/{app_name}/streams/{stream_name}/record/stop"},
        {zeri::net::PUT, "/v1/apps/{app_name}/streams/record/start/batch"},
        {zeri::net::PUT, "/v1/apps/{app_name}/streams/record/stop/batch"},
        {zeri::net::GET, "/v1/apps/{app_name}/streams/{stream_name}/recording"},
        {zeri::net::POST, "/v1/apps/{app_name}/forward"},
        {zeri::net::DELETE, "/v1/apps/{app_name}/forwards/{forward_name}"},
        {zeri::net::PUT, "/v1/apps/{app_name}/forwards/{forward_name}"},
        {zeri::net::GET, "/v1/apps/{app_name}/forwards"},
        {zeri::net::PUT, "/v1/apps/{app_name}/forwards/{forward_name}/start"},
        {zeri::net::PUT, "/v1/apps/{app_name}/forwards/{forward_name}/stop"},
        {zeri::net::GET, "/v1/gb28181/devices"},
        {zeri::net::PUT, "/v1/gb28181/devices/{device_id}"},
        {zeri::net::DELETE, "/v1/gb28181/devices/{device_id}"},
        {zeri::net::POST, "/v1/gb28181/devices/{device_id}/channels/{channel_id}/ptz"},
        {zeri::net::GET, "/v1/apps/{app_name}/gb28181/devices/{device_id}/channels"},
        {zeri::net::PUT, "/v1/gb28181/{device_id}/{channel_id}/invite"},
        {zeri::net::PUT, "/v1/gb28181/devices/{device_id}/{channel_id}/bye"},
        {zeri::net::PUT, "/v1/gb28181/devices/{device_id}/channels/update"},
        {zeri::net::POST, "/v1/vplan/add"},
        {zeri::net::GET, "/v1/vplan/list/{channel_id}"},
        {zeri::net::DELETE, "/v1/vplan/channel/{channel_id}/plan/{plan_id}"},
        {zeri::net::PUT, "/v1/vplan/channel/{channel_id}/plan/{plan_id}/edit"},
        {zeri::net::GET, "/v1/vplan/setting"},
        {zeri::net::POST, "/v1/vplan/setting"},
        {zeri::net::GET, "/v1/vplan/channel/list"},
        {zeri::net::POST, "/v1/vplan/channel/add"},
        {zeri::net::DELETE, "/v1/vplan/channel/{channel_id}"},
        {zeri::net::PUT, "/v1/vplan/channel/{channel_id}/edit"},
        {zeri::net::PUT, "/v1/vplan/channel/{channel_id}/start"},
        {zeri::net::PUT, "/v1/vplan/channel/{channel_id}/stop"},
    };
    // Taken once and searched for each expected pair.
    const auto table = zeri::ws::routes();
    for (const auto& [method, pattern] : expected) {
        std::size_t n = 0;
        // Adds the truth of the whole condition, 1 for a match and 0 otherwise. The addition binds
        // last, so both comparisons belong to it.
        for (const auto& r : table) n += r.method == method && r.pattern == pattern;
        // Exactly one: 0 means that the route is missing, and 2 that the table holds it twice.
        EXPECT_EQ(n, 1u) << pattern;
    }
}

}  // namespace console_lists_rows

}  // namespace console_lists_test
