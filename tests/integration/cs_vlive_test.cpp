// The configuration server's virtual live routes over conf/vlive.json, driven over HTTP: each row
// lays the file down, sends one request and checks the reply and the file's bytes afterwards.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <sys/stat.h>
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <thread>

#include "core/json.h"
#include "support/orvane_fixture.h"
#include "support/process.h"

// Named, not anonymous: the test files are compiled in batches.
namespace cs_vlive_test {

namespace fs = std::filesystem;
using zeri::test::Orvane;

// Path relative to the server's working directory. The same relative path under example/ names the
// demo file that TheExampleFileIsUsable copies in.
constexpr const char* kFile = "conf/vlive.json";

// What the file holds after a row.
enum class After {
    Unchanged,  // not written: the bytes laid down
    Rewritten,  // written with the same values: the pretty form of what was laid down
    Absent,     // no file
    Json,       // the pretty form of Case::after
};

// Rows fill this positionally, so the order of the fields is part of every table below. A row that
// stops after `reply` gets After::Unchanged, which is how the refusing rows also assert that
// nothing was written. The texts before, path, body, reply and after_json may hold {dir}, which
// run() fills in.
struct Case {
    // Becomes the GoogleTest parameter name through case_name, so it may hold only letters, digits
    // and underscores and must be unique within its group. Different groups may repeat a name, as
    // body_not_json does.
    std::string name;
    std::optional<std::string> before;  // nullopt: no file
    std::string method;
    std::string path;
    // Rows write {} for a request without a body. An empty string is something else: a body that
    // is there but holds no JSON, as in the body_not_json row of PlanEdit.
    std::optional<std::string> body;
    long status;
    std::string reply;  // JSON the reply must equal, key order included
    After after = After::Unchanged;
    // Read only for After::Json. It may be written compactly, since run() puts it through pretty()
    // before comparing.
    std::string after_json{};
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a failing row would be printed as a dump of raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The doubled braces are fmt's escape for literal ones. `text` goes in as it stands, so it must
// hold nothing that JSON would have to escape, such as a double quote or a backslash.
std::string msg(long code, std::string_view text) { return fmt::format(R"({{"code":{},"message":"{}"}})", code, text); }
// Parsing and printing again keeps the order of the keys, because Boost.JSON objects remember
// insertion order. Comparing the resulting text therefore checks order as well as values. The
// parse throws on text that is not JSON, so a row marked Rewritten needs a valid document in
// `before`.
std::string pretty(std::string_view text) { return zeri::json::pretty(boost::json::parse(text)); }
// Lets a row's reply be spaced freely while the comparison with the server's bytes stays exact.
std::string compact(std::string_view text) { return zeri::json::compact(boost::json::parse(text)); }

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    // The search resumes behind the inserted text, so a replacement that contains `from` is not
    // replaced again: "news" to "news2" ends after one pass over each hit. `from` must not be
    // empty, since an empty text is found at every position and the loop would not end.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Whole seconds, rounded down. run() calls it just before and just after a request to get the
// bounds that normalise() holds new ids and edit times against.
std::uint64_t unix_seconds() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Ids and edit times the server made during the request become "<ID>" and 0, once they are seen
// to be what they must be: the time of the request and three characters of 0-9A-Za-z.
std::string normalise(std::string bytes, std::string_view before, std::uint64_t t0, std::uint64_t t1) {
    // The space after the colon ties this to the pretty form of the file. The digits are greedy
    // but must leave exactly three characters before the closing quote, so 1714550000abc splits
    // into 1714550000 and abc, and an id made of digits alone gives up its last three to the
    // second group.
    static const std::regex id(R"re("id": "([0-9]+)([0-9A-Za-z]{3})")re");
    std::string out;
    auto last = bytes.cbegin();
    // The matches hold iterators into `bytes`, so that string is left untouched while the result
    // grows separately in `out`.
    for (std::sregex_iterator it(bytes.cbegin(), bytes.cend(), id), end; it != end; ++it) {
        const auto& m = *it;
        // Copies the text between the previous match and this one unchanged. `last` then steps
        // over the match, whose replacement is appended below.
        out.append(last, m[0].first);
        last = m[0].second;
        const std::string value = m[1].str() + m[2].str();
        const auto seconds = std::stoull(m[1].str());
        // An id counts as new only if its quoted value is not in the file laid down and its
        // seconds lie within the request. Stored ids such as 1714550000abc therefore stay readable
        // and can be compared literally. A new id with a wrong time also stays as it is, which
        // makes the comparison in run() fail and shows the value.
        if (before.find('"' + value + '"') == std::string_view::npos && seconds >= t0 && seconds <= t1)
            out += R"("id": "<ID>")";
        else
            out += m[0].str();
    }
    // The text behind the last match, or the whole input if there was no match.
    out.append(last, bytes.cend());
    // Only the first edit time is looked at. That is enough here, because one request edits one
    // plan and the documents laid down carry no `update` key.
    static const std::regex update(R"re("update": ([0-9]+))re");
    std::smatch m;
    if (std::regex_search(out, m, update)) {
        const auto ms = std::stoull(m[1].str());
        // Edit times are in milliseconds while the bounds are whole seconds. As t1 is rounded
        // down, the upper bound takes the next second: with t1 = 100 the request may have ended at
        // 100.999 s, so 100999 must pass, and the limit is 101000.
        if (ms >= t0 * 1000 && ms <= (t1 + 1) * 1000) out.replace(m.position(0), m.length(0), R"("update": 0)");
    }
    return out;
}

// One running server for all rows; the broadcast files live in <workdir>/media.
class VliveRoutes : public ::testing::TestWithParam<Case> {
protected:
    // GoogleTest treats each INSTANTIATE_TEST_SUITE_P group as a suite of its own, and the TEST_F
    // tests as another, so this runs once for each of them and the server is shared within a
    // group, not between groups.
    static void SetUpTestSuite() {
        orvane = std::make_unique<Orvane>();
        // The names the plan rows rely on: a.ts and b.mp4 are what add_body() asks for, and c.ts
        // is what edit_body() puts in their place. They need only exist as regular files, so their
        // content is a few letters.
        orvane->tmp().write("media/a.ts", "ts");
        orvane->tmp().write("media/b.mp4", "mp4");
        orvane->tmp().write("media/c.ts", "ts");
        // Makes `sub` a directory, which the name_a_directory row offers as a broadcast file and
        // expects to be refused. The pipe made next serves the same end for name_a_fifo and
        // fifo_file: it exists, but it is not a regular file.
        orvane->tmp().write("media/sub/d.ts", "ts");
        ::mkfifo((orvane->dir() / "media/pipe.ts").c_str(), 0600);
    }
    static void TearDownTestSuite() { orvane.reset(); }
    // Static because run() and the suite hooks are static and have no fixture object. It is set
    // from SetUpTestSuite until TearDownTestSuite, so nothing may use it while the row tables are
    // being built.
    static inline std::unique_ptr<Orvane> orvane;

    static std::string dir() { return (orvane->dir() / "media").string(); }
    // The rows are built before the server and its directory exist, so they can't hold the real
    // path. They carry the mark {dir} instead, and it is resolved here when the row runs.
    static std::string fill(const std::string& text) { return replace_all(text, "{dir}", dir()); }

    // Each row starts by replacing the file, so it depends on nothing an earlier row left behind
    // and can run alone or in any order. The ASSERT macros return from this function only, which
    // suits it because nothing follows it in the test body.
    static void run(const Case& c) {
        std::error_code ec;
        fs::remove(orvane->dir() / kFile, ec);
        // Kept after the file is written, since the Unchanged and Rewritten checks and the search
        // for new ids in normalise() compare with these filled bytes. It is empty when the row has
        // no file.
        const std::string before = c.before ? fill(*c.before) : std::string();
        if (c.before) orvane->tmp().write(kFile, before);

        // Must be taken before the request, and t1 after it, so that a time the server stamps
        // while handling it falls between the two.
        const auto t0 = unix_seconds();
        auto r = orvane->cs(c.method, fill(c.path), c.body ? std::optional<std::string>(fill(*c.body)) : std::nullopt);
        const auto t1 = unix_seconds();
        ASSERT_TRUE(r.ok()) << r.error;
        EXPECT_EQ(r.status, c.status) << r.body;
        // Compares text, not parsed values, so the server's key order and its compact form are
        // both checked.
        EXPECT_EQ(r.body, compact(fill(c.reply)));

        switch (c.after) {
            case After::Absent:
                // A route that fails for want of the file must not create one on the way.
                EXPECT_FALSE(orvane->exists(kFile));
                return;
            case After::Unchanged:
                // Stops here if the file is gone, before its bytes are read for the comparison.
                ASSERT_TRUE(orvane->exists(kFile));
                EXPECT_EQ(orvane->read(kFile), before);
                return;
            case After::Rewritten:
                // The base documents are laid down in compact form, so matching the pretty form
                // proves that the route really wrote the file, although no value changed.
                EXPECT_EQ(orvane->read(kFile), pretty(before));
                return;
            case After::Json:
                // Only the actual bytes are normalised. The expected text already holds "<ID>" and
                // an `update` of 0 where the server puts its own values.
                EXPECT_EQ(normalise(orvane->read(kFile), before, t0, t1), pretty(fill(c.after_json)));
                return;
        }
    }
};

// The one test body behind all the tables. A new case needs only a row, and a new group only
// another instantiation.
TEST_P(VliveRoutes, Route) { run(GetParam()); }

auto case_name = [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; };

// ---- the file the rows start from ------------------------------------------------------------

const std::string kPlanA =
    R"({"file_name":["a.ts"],"file_dir":"{dir}","start":{"date":"2024-05-01","time":"08:00"},"end":{"date":"2024-05-01","time":"10:00"},"id":"1714550001p01"})";
// Together with the plan above it, this gives News the ranges 08:00 to 10:00 and 12:00 to 13:00.
// The conflict rows lean on the free two hours between them, so moving either plan means working
// those rows out again.
const std::string kPlanB =
    R"({"file_name":["b.mp4"],"file_dir":"{dir}","start":{"date":"2024-05-01","time":"12:00"},"end":{"date":"2024-05-01","time":"13:00"},"id":"1714550001p02"})";
// The channel with `enable` true and two plans. `enable` stands just before `plan`, the last key,
// which decides the key order the start_removes_enable row expects.
const std::string kNews = R"({"channel_name":"News","app_name":"live","stream_name":"news","id":"1714550000abc","enable":true,"plan":[)" +
                          kPlanA + "," + kPlanB + "]}";
// The channel with no `enable` key and an empty plan list: start finds nothing to remove, stop has
// to append the key, and the added plans land in a list of their own.
const std::string kFilm = R"({"channel_name":"Film","app_name":"live","stream_name":"film","id":"1714550000xyz","plan":[]})";
// The awkward channel: it is stopped, and its `plan` is a string instead of an array. Adding or
// deleting a plan here must fail, while listing gives an empty list.
const std::string kOff =
    R"({"channel_name":"Off","app_name":"vod","stream_name":"off","id":"1714550000off","enable":false,"plan":"none"})";

// Wraps channel texts, already in JSON, into a full document. The keys around them show that the
// routes leave the rest of the file alone. The index test puts a comma before each channel but the
// first.
std::string file_of(const std::vector<std::string>& channels) {
    std::string out = R"({"file_dir":"/srv","rtmp":{"host":"127.0.0.1","port":1935},"channels":[)";
    for (std::size_t i = 0; i < channels.size(); ++i) out += (i ? "," : "") + channels[i];
    return out + "]}";
}
// These constants are built at run time in the order of their definition within this file, so this
// one has to stay below the channels it is made of.
const std::string kBase = file_of({kNews, kFilm, kOff});
// Valid JSON without a `channels` key. Routes differ on it: channel add, edit and delete answer
// 500, the channel list is empty, and start and stop succeed without bringing the key in.
const std::string kNoChannels = R"({"file_dir":"/srv","rtmp":{}})";

// ---- channels --------------------------------------------------------------------------------

const std::string kAddChannel = "/v1/cs/vplan/channel/add";
// Adding a channel is answered with the same words as adding a plan, so this equals kPlanAdded.
const std::string kAdded = msg(200, "success to add virtual broadcast plan!");
// Shared by channel edit, channel start and plan edit. Stop has a text of its own.
const std::string kSaved = msg(200, "success to save virtual broadcast plan!");
// The answer of the add and edit routes when the file was read but has no place for the change,
// such as no `channels` or an unknown channel for a plan. The delete routes answer kInternal in
// that situation.
const std::string kSaveFailed = msg(500, "save virtual broadcast plan fail,internal error");
// The answer when the file is missing or can't be parsed. The rows with bad UTF-8 inside otherwise
// well-formed JSON expect it too.
const std::string kInternal = msg(500, "internal error");
const std::string kBodyInvalid = msg(400, "the request body is invalid!");

// `id`, `enable` and `plan` belong to the server. Keys sent in the body are overwritten where they
// stand, so "mine", false and [1] become a new id, true and []; keys not sent are appended in that
// order, and unknown ones such as `extra` are kept. An array is valid JSON, so it gets past the
// parse and fails on the first missing name instead. When both the name and the stream are taken,
// the name is the one reported. Every refusal leaves the file as it was.
INSTANTIATE_TEST_SUITE_P(
    ChannelAdd, VliveRoutes,
    ::testing::Values(
        Case{"appends_with_id_enable_plan", kBase, "POST", kAddChannel,
             R"({"channel_name":"Sport","app_name":"live","stream_name":"sport"})", 200, kAdded, After::Json,
             file_of({kNews, kFilm, kOff,
                      R"({"channel_name":"Sport","app_name":"live","stream_name":"sport","id":"<ID>","enable":true,"plan":[]})"})},
        Case{"body_keys_kept_in_place", kBase, "POST", kAddChannel,
             R"({"enable":false,"channel_name":"Sport","id":"mine","app_name":"live","plan":[1],"stream_name":"sport","extra":{"k":"值"}})",
             200, kAdded, After::Json,
             file_of({kNews, kFilm, kOff,
                      R"({"enable":true,"channel_name":"Sport","id":"<ID>","app_name":"live","plan":[],"stream_name":"sport","extra":{"k":"值"}})"})},
        Case{"first_channel_of_an_empty_list", R"({"channels":[]})", "POST", kAddChannel,
             R"({"channel_name":"A","app_name":"a","stream_name":"s"})", 200, kAdded, After::Json,
             R"({"channels":[{"channel_name":"A","app_name":"a","stream_name":"s","id":"<ID>","enable":true,"plan":[]}]})"},
        Case{"body_not_json", kBase, "POST", kAddChannel, "{", 400, kBodyInvalid},
        Case{"body_an_array", kBase, "POST", kAddChannel, "[]", 400, msg(400, "the property channel_name is missing")},
        Case{"empty_channel_name", kBase, "POST", kAddChannel,
             R"({"channel_name":"","app_name":"live","stream_name":"sport"})", 400,
             msg(400, "the property channel_name is missing")},
        Case{"app_name_a_number", kBase, "POST", kAddChannel, R"({"channel_name":"S","app_name":5,"stream_name":"s"})",
             400, msg(400, "the property app_name is missing")},
        Case{"no_stream_name", kBase, "POST", kAddChannel, R"({"channel_name":"S","app_name":"live"})", 400,
             msg(400, "the property stream_name is missing")},
        Case{"duplicate_name_wins_over_duplicate_stream", kBase, "POST", kAddChannel,
             R"({"channel_name":"News","app_name":"live","stream_name":"news"})", 409,
             msg(409, "add virtual broadcast channel fail,meet duplicated channel name")},
        Case{"duplicate_app_and_stream", kBase, "POST", kAddChannel,
             R"({"channel_name":"Other","app_name":"live","stream_name":"film"})", 409,
             msg(409, "add virtual broadcast channel fail,meet duplicated app name and stream name")},
        Case{"no_channels_in_the_file", kNoChannels, "POST", kAddChannel,
             R"({"channel_name":"A","app_name":"a","stream_name":"s"})", 500, kSaveFailed},
        Case{"file_missing", std::nullopt, "POST", kAddChannel, R"({"channel_name":"A","app_name":"a","stream_name":"s"})",
             500, kInternal, After::Absent},
        Case{"file_not_json", "{\"channels\":", "POST", kAddChannel,
             R"({"channel_name":"A","app_name":"a","stream_name":"s"})", 500, kInternal},
        Case{"file_not_utf8", "{\"file_dir\":\"\xff\",\"channels\":[]}", "POST", kAddChannel,
             R"({"channel_name":"A","app_name":"a","stream_name":"s"})", 500, kInternal}),
    case_name);

// Points at News by its stored id, so the edit rows compare against Film and Off as the other
// channels.
const std::string kEditNews = "/v1/cs/vplan/channel/1714550000abc/edit";

// An edit takes only the three names from the body: the `enable`, `id` and `plan` sent along in
// the first row leave no trace, and the keys keep their places. The channel being edited is left
// out of the duplicate check, otherwise saving its own names would give 409. An id nobody has is
// not an error: the route answers 200 and writes the same values back, which turns the compact
// file into the pretty form.
INSTANTIATE_TEST_SUITE_P(
    ChannelEdit, VliveRoutes,
    ::testing::Values(
        Case{"names_replaced_in_place", kBase, "PUT", kEditNews,
             R"({"stream_name":"news2","app_name":"tv","channel_name":"News 2","enable":false,"id":"x","plan":[]})", 200,
             kSaved, After::Json,
             file_of({replace_all(replace_all(replace_all(kNews, R"("stream_name":"news")", R"("stream_name":"news2")"),
                                              R"("app_name":"live")", R"("app_name":"tv")"),
                                  R"("channel_name":"News")", R"("channel_name":"News 2")"),
                      kFilm, kOff})},
        Case{"own_names_are_no_duplicate", kBase, "PUT", kEditNews,
             R"({"channel_name":"News","app_name":"live","stream_name":"news"})", 200, kSaved, After::Rewritten},
        Case{"unknown_id_rewrites_the_file", kBase, "PUT", "/v1/cs/vplan/channel/nobody/edit",
             R"({"channel_name":"X","app_name":"x","stream_name":"x"})", 200, kSaved, After::Rewritten},
        Case{"another_channels_name", kBase, "PUT", kEditNews,
             R"({"channel_name":"Film","app_name":"live","stream_name":"news"})", 409,
             msg(409, "edit virtual broadcast channel fail,meet duplicated channel name")},
        Case{"another_channels_stream", kBase, "PUT", kEditNews,
             R"({"channel_name":"News","app_name":"live","stream_name":"film"})", 409,
             msg(409, "edit virtual broadcast channel fail,meet duplicated channel name")},
        Case{"body_not_json", kBase, "PUT", kEditNews, "news", 400, kBodyInvalid},
        Case{"missing_app_name", kBase, "PUT", kEditNews, R"({"channel_name":"N","stream_name":"n"})", 400,
             msg(400, "the property app_name is missing")},
        Case{"no_channels_in_the_file", kNoChannels, "PUT", kEditNews,
             R"({"channel_name":"N","app_name":"a","stream_name":"n"})", 500, kSaveFailed},
        Case{"file_missing", std::nullopt, "PUT", kEditNews, R"({"channel_name":"N","app_name":"a","stream_name":"n"})",
             500, kInternal, After::Absent}),
    case_name);

const std::string kDeleted = msg(200, "success to delete virtual broadcast channel!");

// Deletion goes by id and does not stop at the first hit. Film and its copy named Twin share
// 1714550000xyz, so one request removes both and only News is left. The replacement of "Film" is
// case-sensitive and leaves the stream name "film" alone. An unknown id still answers 200 and
// rewrites the file.
INSTANTIATE_TEST_SUITE_P(
    ChannelDelete, VliveRoutes,
    ::testing::Values(
        Case{"removed_others_keep_order", kBase, "DELETE", "/v1/cs/vplan/channel/1714550000abc", {}, 200, kDeleted,
             After::Json, file_of({kFilm, kOff})},
        Case{"unknown_id_rewrites_the_file", kBase, "DELETE", "/v1/cs/vplan/channel/nobody", {}, 200, kDeleted,
             After::Rewritten},
        Case{"every_channel_of_the_id", file_of({kFilm, kNews, replace_all(kFilm, "Film", "Twin")}), "DELETE",
             "/v1/cs/vplan/channel/1714550000xyz", {}, 200, kDeleted, After::Json, file_of({kNews})},
        Case{"no_channels_in_the_file", kNoChannels, "DELETE", "/v1/cs/vplan/channel/1714550000abc", {}, 500,
             kInternal},
        Case{"file_missing", std::nullopt, "DELETE", "/v1/cs/vplan/channel/1714550000abc", {}, 500, kInternal,
             After::Absent}),
    case_name);

// Listing hands the channels back as they are stored, plans included, and never writes. A document
// without a usable `channels` array counts as an empty list, even when its top level is an array.
// Only a file that can't be read makes the request fail.
INSTANTIATE_TEST_SUITE_P(
    ChannelList, VliveRoutes,
    ::testing::Values(
        Case{"channels_as_stored", kBase, "GET", "/v1/cs/vplan/channel/list", {}, 200,
             R"({"code":200,"list":[)" + kNews + "," + kFilm + "," + kOff + "]}"},
        Case{"no_channels", kNoChannels, "GET", "/v1/cs/vplan/channel/list", {}, 200, R"({"code":200,"list":[]})"},
        Case{"channels_null", R"({"channels":null})", "GET", "/v1/cs/vplan/channel/list", {}, 200,
             R"({"code":200,"list":[]})"},
        Case{"top_level_not_an_object", "[1,2]", "GET", "/v1/cs/vplan/channel/list", {}, 200,
             R"({"code":200,"list":[]})"},
        Case{"file_missing", std::nullopt, "GET", "/v1/cs/vplan/channel/list", {}, 500, kInternal, After::Absent}),
    case_name);

// ---- start and stop --------------------------------------------------------------------------

const std::string kStopped = msg(200, "success to stop virtual broadcast channel!");

// A running channel is one without `enable` set to false, so start erases the key instead of
// setting it to true. Stop sets it to false in place, or appends it when it is absent, as for
// Film. Both write the file even when nothing changes, for a known or an unknown id. With no
// `channels` key the rewritten file must still have none: a null `channels` put in on the way
// would break the comparison.
INSTANTIATE_TEST_SUITE_P(
    ChannelStartStop, VliveRoutes,
    ::testing::Values(
        // `enable` goes, and the last key (`plan`) takes its place.
        Case{"start_removes_enable", kBase, "PUT", "/v1/cs/vplan/channel/1714550000abc/start", {}, 200, kSaved,
             After::Json,
             file_of({R"({"channel_name":"News","app_name":"live","stream_name":"news","id":"1714550000abc","plan":[)" +
                          kPlanA + "," + kPlanB + "]}",
                      kFilm, kOff})},
        Case{"start_of_a_stopped_channel", kBase, "PUT", "/v1/cs/vplan/channel/1714550000off/start", {}, 200, kSaved,
             After::Json,
             file_of({kNews, kFilm,
                      R"({"channel_name":"Off","app_name":"vod","stream_name":"off","id":"1714550000off","plan":"none"})"})},
        Case{"start_without_enable_rewrites", kBase, "PUT", "/v1/cs/vplan/channel/1714550000xyz/start", {}, 200, kSaved,
             After::Rewritten},
        Case{"start_of_an_unknown_id", kBase, "PUT", "/v1/cs/vplan/channel/nobody/start", {}, 200, kSaved,
             After::Rewritten},
        Case{"start_never_writes_channels_null", kNoChannels, "PUT", "/v1/cs/vplan/channel/1714550000abc/start", {},
             200, kSaved, After::Rewritten},
        Case{"start_file_missing", std::nullopt, "PUT", "/v1/cs/vplan/channel/1714550000abc/start", {}, 500, kInternal,
             After::Absent},
        Case{"stop_sets_enable_in_place", kBase, "PUT", "/v1/cs/vplan/channel/1714550000abc/stop", {}, 200, kStopped,
             After::Json, file_of({replace_all(kNews, R"("enable":true)", R"("enable":false)"), kFilm, kOff})},
        Case{"stop_appends_enable", kBase, "PUT", "/v1/cs/vplan/channel/1714550000xyz/stop", {}, 200, kStopped,
             After::Json,
             file_of({kNews,
                      R"({"channel_name":"Film","app_name":"live","stream_name":"film","id":"1714550000xyz","plan":[],"enable":false})",
                      kOff})},
        Case{"stop_of_a_stopped_channel", kBase, "PUT", "/v1/cs/vplan/channel/1714550000off/stop", {}, 200, kStopped,
             After::Rewritten},
        Case{"stop_of_an_unknown_id", kBase, "PUT", "/v1/cs/vplan/channel/nobody/stop", {}, 200, kStopped,
             After::Rewritten},
        Case{"stop_never_writes_channels_null", kNoChannels, "PUT", "/v1/cs/vplan/channel/1714550000abc/stop", {}, 200,
             kStopped, After::Rewritten},
        Case{"stop_file_not_json", "channels", "PUT", "/v1/cs/vplan/channel/1714550000abc/stop", {}, 500, kInternal}),
    case_name);

// ---- plans -----------------------------------------------------------------------------------

const std::string kAddPlan = "/v1/cs/vplan/add";
const std::string kPlanAdded = msg(200, "success to add virtual broadcast plan!");
// The answer when a plan's time range overlaps another plan of the same channel. The text is
// compared as raw UTF-8, so the server must send it unescaped.
const std::string kConflict = msg(409, "播出计划的时间范围有冲突");

// An add body for Film (or `channel`) with `extra` keys after the usual ones.
std::string add_body(std::string_view from, std::string_view to, std::string_view extra = "",
                     std::string_view channel = "1714550000xyz") {
    // The inner doubled braces leave {dir} in the result for run() to fill in later. An empty `to`
    // empties both the end date and the end time. `extra` is pasted straight behind the file list,
    // so it has to bring its own leading comma, as in ,"is_loop":true.
    return fmt::format(
        R"({{"channel_id":"{}","start_date":"2024-05-01","start_time":"{}","end_date":"{}","end_time":"{}","file_dir":"{{dir}}","file_name":["a.ts","b.mp4"]{}}})",
        channel, from, to.empty() ? "" : "2024-05-01", to, extra);
}
// The body with one key set to a raw JSON value (or left out when `value` is empty).
std::string with(std::string body, std::string_view key, std::string_view value) {
    // `value` is JSON source, so a string needs its own quotes: R"("")" sets an empty string,
    // while an empty argument removes the key. Setting an existing key keeps its place and a new
    // key goes to the end. Erasing moves the last key into the gap, so the order of the body can
    // change. The mark {dir} survives because it sits inside a string.
    auto obj = boost::json::parse(body).as_object();
    if (value.empty())
        obj.erase(key);
    else
        obj[key] = boost::json::parse(value);
    return boost::json::serialize(obj);
}

// Film is the only channel with an empty plan list, so its list is filled and nothing else.
// `plans` is the raw text between the brackets, already separated by commas.
std::string film_with(const std::string& plans) {
    return file_of({kNews, replace_all(kFilm, R"("plan":[])", R"("plan":[)" + plans + "]"), kOff});
}
// Swaps both plans of News at once. The text searched for is joined just as kNews joins it, and
// the two must stay alike, or nothing would be replaced and the rows would expect the wrong file.
std::string news_with(const std::string& plans) {
    return file_of({replace_all(kNews, kPlanA + "," + kPlanB, plans), kFilm, kOff});
}
// The key order follows from erasing keys from the body, where the last key fills each gap. Taking
// out `channel_id` moves `file_name` to the front, and taking out `start_date` moves `file_dir`
// behind it. Once the other time keys are gone only these two are left, and `start`, `end` and
// `id` are appended.
const std::string kStored12to13 =
    R"({"file_name":["a.ts","b.mp4"],"file_dir":"{dir}","start":{"date":"2024-05-01","time":"12:00"},"end":{"date":"2024-05-01","time":"13:00"},"id":"<ID>"})";

// Ranges may touch but not overlap: 10:00 to 11:00 fits right after the first News plan, while
// 09:59 cuts one minute into it. A plan without an end runs on without limit, so one from 11:00
// meets the plan at 12:00. An end needs both date and time and must lie after the start.
// `file_dir` must be an absolute, existing directory without "..", and each name a regular file
// inside it; the first name that fails is quoted in the reply, as nothing when it is empty or a
// number.
INSTANTIATE_TEST_SUITE_P(
    PlanAdd, VliveRoutes,
    ::testing::Values(
        Case{"stored_in_key_order", kBase, "POST", kAddPlan, add_body("12:00", "13:00"), 200, kPlanAdded, After::Json,
             film_with(kStored12to13)},
        Case{"is_loop_last_moves_first", kBase, "POST", kAddPlan, add_body("12:00", "13:00", R"(,"is_loop":true)"), 200,
             kPlanAdded, After::Json,
             film_with(R"({"is_loop":true,"file_name":["a.ts","b.mp4"],"file_dir":"{dir}","start":{"date":"2024-05-01","time":"12:00"},"end":{"date":"2024-05-01","time":"13:00"},"id":"<ID>"})")},
        Case{"no_end", kBase, "POST", kAddPlan,
             R"({"channel_id":"1714550000xyz","start_date":"2024-05-01","start_time":"12:00","file_dir":"{dir}","file_name":["a.ts","b.mp4"]})",
             200, kPlanAdded, After::Json,
             film_with(R"({"file_name":["a.ts","b.mp4"],"file_dir":"{dir}","start":{"date":"2024-05-01","time":"12:00"},"end":{"date":"","time":""},"id":"<ID>"})")},
        Case{"end_date_a_number_is_no_end", kBase, "POST", kAddPlan,
             R"({"channel_id":"1714550000xyz","start_date":"2024-05-01","start_time":"12:00","end_date":5,"file_dir":"{dir}","file_name":["a.ts","b.mp4"]})",
             200, kPlanAdded, After::Json,
             film_with(R"({"file_name":["a.ts","b.mp4"],"file_dir":"{dir}","start":{"date":"2024-05-01","time":"12:00"},"end":{"date":"","time":""},"id":"<ID>"})")},
        Case{"touching_an_existing_plan", kBase, "POST", kAddPlan,
             add_body("10:00", "11:00", "", "1714550000abc"), 200, kPlanAdded, After::Json,
             news_with(kPlanA + "," + kPlanB +
                       R"(,{"file_name":["a.ts","b.mp4"],"file_dir":"{dir}","start":{"date":"2024-05-01","time":"10:00"},"end":{"date":"2024-05-01","time":"11:00"},"id":"<ID>"})")},
        Case{"overlapping_an_existing_plan", kBase, "POST", kAddPlan, add_body("09:59", "11:00", "", "1714550000abc"),
             409, kConflict},
        Case{"open_plan_reaching_into_the_next", kBase, "POST", kAddPlan,
             with(with(add_body("11:00", "", "", "1714550000abc"), "end_date", ""), "end_time", ""), 409, kConflict},
        Case{"body_not_json", kBase, "POST", kAddPlan, "plan", 400, kBodyInvalid},
        Case{"no_channel_id", kBase, "POST", kAddPlan, with(add_body("12:00", "13:00"), "channel_id", ""), 400,
             msg(400, "the property 'channel_id' is missing or invalid")},
        Case{"empty_channel_id", kBase, "POST", kAddPlan, with(add_body("12:00", "13:00"), "channel_id", R"("")"), 400,
             msg(400, "the property 'channel_id' is missing or invalid")},
        Case{"start_date_missing", kBase, "POST", kAddPlan, with(add_body("12:00", "13:00"), "start_date", ""), 400,
             msg(400, "the property 'start_date' is missing or invalid")},
        Case{"start_date_slashes", kBase, "POST", kAddPlan,
             with(add_body("12:00", "13:00"), "start_date", R"("2024/05/01")"), 400,
             msg(400, "the property 'start_date' is missing or invalid")},
        Case{"start_date_no_such_day", kBase, "POST", kAddPlan,
             with(add_body("12:00", "13:00"), "start_date", R"("2024-02-30")"), 400,
             msg(400, "the property 'start_date' is missing or invalid")},
        Case{"start_date_before_1970", kBase, "POST", kAddPlan,
             with(with(with(add_body("12:00", "13:00"), "start_date", R"("1969-12-31")"), "end_date", ""), "end_time", ""),
             400, msg(400, "the property 'start_date' is missing or invalid")},
        Case{"start_time_four_bytes", kBase, "POST", kAddPlan, with(add_body("12:00", "13:00"), "start_time", R"("8:30")"),
             400, msg(400, "the property 'start_time' is missing or invalid")},
        Case{"start_time_with_seconds", kBase, "POST", kAddPlan,
             with(add_body("12:00", "13:00"), "start_time", R"("08:30:00")"), 400,
             msg(400, "the property 'start_time' is missing or invalid")},
        Case{"start_time_hour_24", kBase, "POST", kAddPlan, add_body("24:00", "13:00"), 400,
             msg(400, "the property 'start_time' is missing or invalid")},
        Case{"end_date_short", kBase, "POST", kAddPlan, with(add_body("12:00", "13:00"), "end_date", R"("2024-5-1")"),
             400, msg(400, "the property 'end_date' is invalid")},
        Case{"end_time_short", kBase, "POST", kAddPlan, add_body("12:00", "9"), 400,
             msg(400, "the property 'end_time' is invalid")},
        Case{"end_date_without_time", kBase, "POST", kAddPlan, with(add_body("12:00", "13:00"), "end_time", R"("")"), 400,
             msg(400, "the property 'end_time' is invalid")},
        Case{"end_time_without_date", kBase, "POST", kAddPlan, with(add_body("12:00", "13:00"), "end_date", ""), 400,
             msg(400, "the property 'end_date' is invalid")},
        Case{"end_before_start", kBase, "POST", kAddPlan, add_body("12:00", "11:00"), 400,
             msg(400, "the property 'end_time' is invalid")},
        Case{"end_equal_to_start", kBase, "POST", kAddPlan, add_body("12:00", "12:00"), 400,
             msg(400, "the property 'end_time' is invalid")},
        Case{"end_day_before_start", kBase, "POST", kAddPlan,
             with(add_body("12:00", "13:00"), "end_date", R"("2024-04-30")"), 400,
             msg(400, "the property 'end_date' is invalid")},
        Case{"file_dir_missing", kBase, "POST", kAddPlan, with(add_body("12:00", "13:00"), "file_dir", ""), 400,
             msg(400, "the property 'file_dir' is missing")},
        Case{"file_dir_empty", kBase, "POST", kAddPlan, with(add_body("12:00", "13:00"), "file_dir", R"("")"), 400,
             msg(400, "the property 'file_dir' is missing")},
        Case{"file_dir_a_number", kBase, "POST", kAddPlan, with(add_body("12:00", "13:00"), "file_dir", "5"), 400,
             msg(400, "the property 'file_dir' is missing")},
        Case{"file_dir_not_there", kBase, "POST", kAddPlan,
             with(add_body("12:00", "13:00"), "file_dir", R"("{dir}/none")"), 409, msg(409, "文件路径不存在")},
        Case{"file_dir_a_file", kBase, "POST", kAddPlan,
             with(add_body("12:00", "13:00"), "file_dir", R"("{dir}/a.ts")"), 409, msg(409, "文件路径不存在")},
        Case{"file_dir_relative", kBase, "POST", kAddPlan, with(add_body("12:00", "13:00"), "file_dir", R"("media")"),
             409, msg(409, "文件路径不存在")},
        Case{"file_dir_with_dotdot", kBase, "POST", kAddPlan,
             with(add_body("12:00", "13:00"), "file_dir", R"("{dir}/../media")"), 409, msg(409, "文件路径不存在")},
        Case{"file_name_missing", kBase, "POST", kAddPlan, with(add_body("12:00", "13:00"), "file_name", ""), 400,
             msg(400, "the property 'file_name' is missing")},
        Case{"file_name_a_text", kBase, "POST", kAddPlan, with(add_body("12:00", "13:00"), "file_name", R"("a.ts")"),
             400, msg(400, "the property 'file_name' is missing")},
        Case{"file_name_empty", kBase, "POST", kAddPlan, with(add_body("12:00", "13:00"), "file_name", "[]"), 400,
             msg(400, "You must set at least one file")},
        Case{"second_of_three_missing", kBase, "POST", kAddPlan,
             with(add_body("12:00", "13:00"), "file_name", R"(["a.ts","missing.ts","c.ts"])"), 409,
             msg(409, "文件不存在:missing.ts")},
        Case{"name_leaving_the_directory", kBase, "POST", kAddPlan,
             with(add_body("12:00", "13:00"), "file_name", R"(["../media/a.ts"])"), 409,
             msg(409, "文件不存在:../media/a.ts")},
        Case{"name_a_fifo", kBase, "POST", kAddPlan,
             with(add_body("12:00", "13:00"), "file_name", R"(["a.ts","pipe.ts"])"), 409, msg(409, "文件不存在:pipe.ts")},
        Case{"name_a_directory", kBase, "POST", kAddPlan,
             with(add_body("12:00", "13:00"), "file_name", R"(["sub"])"), 409, msg(409, "文件不存在:sub")},
        Case{"name_a_number", kBase, "POST", kAddPlan, with(add_body("12:00", "13:00"), "file_name", R"(["a.ts",5])"),
             409, msg(409, "文件不存在:")},
        Case{"name_empty", kBase, "POST", kAddPlan, with(add_body("12:00", "13:00"), "file_name", R"([""])"), 409,
             msg(409, "文件不存在:")},
        Case{"unknown_channel", kBase, "POST", kAddPlan, add_body("12:00", "13:00", "", "nobody"), 500, kSaveFailed},
        Case{"channel_plan_not_an_array", kBase, "POST", kAddPlan, add_body("12:00", "13:00", "", "1714550000off"), 500,
             kSaveFailed},
        Case{"file_missing", std::nullopt, "POST", kAddPlan, add_body("12:00", "13:00"), 500, kInternal,
             After::Absent}),
    case_name);

// Names the 08:00 to 10:00 plan of News, so the plan at 12:00 is the only other one an edit can
// collide with.
const std::string kEditA = "/v1/cs/vplan/channel/1714550000abc/plan/1714550001p01/edit";
std::string edit_body(std::string_view from, std::string_view to) {
    // Names c.ts, which neither stored plan uses, so the expected file shows that the old list was
    // replaced and not merged.
    return fmt::format(
        R"({{"start_date":"2024-05-01","start_time":"{}","end_date":"2024-05-01","end_time":"{}","file_dir":"{{dir}}","file_name":["c.ts"]}})",
        from, to);
}

// The plan named in the path is left out of the conflict check: 07:00 to 09:30 overlaps its old
// range and passes, while 09:00 to 12:30 runs into the plan at 12:00. An unknown plan id excludes
// nothing, so 08:00 to 09:00 conflicts, and 14:00 to 15:00 passes but only rewrites the file. The
// plan keeps its id and its place in the list. A `channel_id` in the body is stored, and it comes
// first because, as the last key, it fills the gap left by `start_date`.
INSTANTIATE_TEST_SUITE_P(
    PlanEdit, VliveRoutes,
    ::testing::Values(
        Case{"replaced_in_place_with_update", kBase, "PUT", kEditA, edit_body("07:00", "09:30"), 200, kSaved, After::Json,
             news_with(
                 R"({"file_name":["c.ts"],"file_dir":"{dir}","id":"1714550001p01","start":{"date":"2024-05-01","time":"07:00"},"end":{"date":"2024-05-01","time":"09:30"},"update":0},)" +
                 kPlanB)},
        Case{"same_times_no_conflict_with_itself", kBase, "PUT", kEditA, edit_body("08:00", "10:00"), 200, kSaved,
             After::Json,
             news_with(
                 R"({"file_name":["c.ts"],"file_dir":"{dir}","id":"1714550001p01","start":{"date":"2024-05-01","time":"08:00"},"end":{"date":"2024-05-01","time":"10:00"},"update":0},)" +
                 kPlanB)},
        Case{"channel_id_in_the_body_is_stored", kBase, "PUT", kEditA,
             with(edit_body("08:00", "10:00"), "channel_id", R"("c")"), 200, kSaved, After::Json,
             news_with(
                 R"({"channel_id":"c","file_name":["c.ts"],"file_dir":"{dir}","id":"1714550001p01","start":{"date":"2024-05-01","time":"08:00"},"end":{"date":"2024-05-01","time":"10:00"},"update":0},)" +
                 kPlanB)},
        Case{"conflict_with_another_plan", kBase, "PUT", kEditA, edit_body("09:00", "12:30"), 409, kConflict},
        Case{"unknown_plan_id_rewrites_the_file", kBase, "PUT",
             "/v1/cs/vplan/channel/1714550000abc/plan/nothing/edit", edit_body("14:00", "15:00"), 200, kSaved,
             After::Rewritten},
        Case{"unknown_plan_id_still_tested_for_conflicts", kBase, "PUT",
             "/v1/cs/vplan/channel/1714550000abc/plan/nothing/edit", edit_body("08:00", "09:00"), 409, kConflict},
        Case{"file_name_not_an_array", kBase, "PUT", kEditA, with(edit_body("08:00", "10:00"), "file_name", R"("a")"),
             400, msg(400, "the property file_name is missing")},
        Case{"file_name_empty", kBase, "PUT", kEditA, with(edit_body("08:00", "10:00"), "file_name", "[]"), 400,
             msg(400, "the property file_name is missing")},
        Case{"start_time_missing", kBase, "PUT", kEditA, with(edit_body("08:00", "10:00"), "start_time", ""), 400,
             msg(400, "the property 'start_time' is missing or invalid")},
        Case{"missing_file", kBase, "PUT", kEditA, with(edit_body("08:00", "10:00"), "file_name", R"(["x.ts"])"), 409,
             msg(409, "文件不存在:x.ts")},
        Case{"fifo_file", kBase, "PUT", kEditA, with(edit_body("08:00", "10:00"), "file_name", R"(["pipe.ts"])"), 409,
             msg(409, "文件不存在:pipe.ts")},
        Case{"body_not_json", kBase, "PUT", kEditA, "", 400, kBodyInvalid},
        Case{"unknown_channel", kBase, "PUT", "/v1/cs/vplan/channel/nobody/plan/1714550001p01/edit",
             edit_body("08:00", "10:00"), 500, kSaveFailed}),
    case_name);

const std::string kPlanDeleted = msg(200, "success to delete virtual broadcast plan!");

// Like channels, plans are deleted by id wherever they occur: a list holding the first plan, the
// second and the first again shrinks to the second. An unknown plan is a success that rewrites the
// file, but an unknown channel, or one whose `plan` is no array, is a 500 and leaves the file
// alone.
INSTANTIATE_TEST_SUITE_P(
    PlanDelete, VliveRoutes,
    ::testing::Values(
        Case{"removed", kBase, "DELETE", "/v1/cs/vplan/channel/1714550000abc/plan/1714550001p01", {}, 200, kPlanDeleted,
             After::Json, news_with(kPlanB)},
        Case{"every_plan_of_the_id", news_with(kPlanA + "," + kPlanB + "," + kPlanA), "DELETE",
             "/v1/cs/vplan/channel/1714550000abc/plan/1714550001p01", {}, 200, kPlanDeleted, After::Json,
             news_with(kPlanB)},
        Case{"unknown_plan_rewrites_the_file", kBase, "DELETE", "/v1/cs/vplan/channel/1714550000abc/plan/nothing", {},
             200, kPlanDeleted, After::Rewritten},
        Case{"unknown_channel", kBase, "DELETE", "/v1/cs/vplan/channel/nobody/plan/1714550001p01", {}, 500, kInternal},
        Case{"plan_not_an_array", kBase, "DELETE", "/v1/cs/vplan/channel/1714550000off/plan/1714550001p01", {}, 500,
             kInternal}),
    case_name);

// More lenient than deletion: an unknown channel and a `plan` that is no array both give 200 with
// an empty list. Only the missing file is an error.
INSTANTIATE_TEST_SUITE_P(
    PlanList, VliveRoutes,
    ::testing::Values(
        Case{"plans_as_stored", kBase, "GET", "/v1/cs/vplan/list/1714550000abc", {}, 200,
             R"({"code":200,"list":[)" + kPlanA + "," + kPlanB + "]}"},
        Case{"unknown_channel", kBase, "GET", "/v1/cs/vplan/list/nobody", {}, 200, R"({"code":200,"list":[]})"},
        Case{"plan_not_an_array", kBase, "GET", "/v1/cs/vplan/list/1714550000off", {}, 200,
             R"({"code":200,"list":[]})"},
        Case{"file_missing", std::nullopt, "GET", "/v1/cs/vplan/list/1714550000abc", {}, 500, kInternal,
             After::Absent}),
    case_name);

// ---- setting ---------------------------------------------------------------------------------

const std::string kSettingSaved = msg(200, "success to save setting of virtual broadcast plan!");

// The setting called `path` in requests and replies is the top-level `file_dir` of the file.
// Reading gives an empty path when the key is absent or not a string; saving accepts an empty
// string but not a number. The body is checked before the file is opened, so {} without a file
// gives 400 and not 500. The replacements search for "/srv" as well, so the `file_dir` of each
// plan, which holds {dir}, is not touched.
INSTANTIATE_TEST_SUITE_P(
    Setting, VliveRoutes,
    ::testing::Values(
        Case{"get", kBase, "GET", "/v1/cs/vplan/setting", {}, 200, R"({"code":200,"data":{"path":"/srv"}})"},
        Case{"get_without_file_dir", R"({"channels":[]})", "GET", "/v1/cs/vplan/setting", {}, 200,
             R"({"code":200,"data":{"path":""}})"},
        Case{"get_file_dir_a_number", R"({"file_dir":5})", "GET", "/v1/cs/vplan/setting", {}, 200,
             R"({"code":200,"data":{"path":""}})"},
        Case{"get_file_missing", std::nullopt, "GET", "/v1/cs/vplan/setting", {}, 500, kInternal, After::Absent},
        Case{"save_in_place", kBase, "POST", "/v1/cs/vplan/setting", R"({"path":"/data/媒体"})", 200, kSettingSaved,
             After::Json, replace_all(kBase, R"("file_dir":"/srv")", R"("file_dir":"/data/媒体")")},
        Case{"save_appended_last", R"({"channels":[],"rtmp":{}})", "POST", "/v1/cs/vplan/setting", R"({"path":"/x"})",
             200, kSettingSaved, After::Json, R"({"channels":[],"rtmp":{},"file_dir":"/x"})"},
        Case{"save_empty_path", kBase, "POST", "/v1/cs/vplan/setting", R"({"path":""})", 200, kSettingSaved,
             After::Json, replace_all(kBase, R"("file_dir":"/srv")", R"("file_dir":"")")},
        Case{"save_path_a_number", kBase, "POST", "/v1/cs/vplan/setting", R"({"path":5})", 400,
             msg(400, "the property 'path' is missing")},
        Case{"save_body_not_json", kBase, "POST", "/v1/cs/vplan/setting", "path", 400, msg(400, "invalid request!")},
        Case{"save_bad_body_before_the_file", std::nullopt, "POST", "/v1/cs/vplan/setting", "{}", 400,
             msg(400, "the property 'path' is missing"), After::Absent},
        Case{"save_file_missing", std::nullopt, "POST", "/v1/cs/vplan/setting", R"({"path":"/x"})", 500, kInternal,
             After::Absent},
        Case{"save_top_level_not_an_object", "[]", "POST", "/v1/cs/vplan/setting", R"({"path":"/x"})", 500,
             msg(500, "save setting of virtual broadcast plan fail,internal error")}),
    case_name);

// ---- across requests -------------------------------------------------------------------------

// A document as a route writes it is written again byte for byte.
TEST_F(VliveRoutes, ASecondWriteGivesTheSameBytes) {
    std::error_code ec;
    fs::remove(orvane->dir() / kFile, ec);
    orvane->tmp().write(kFile, fill(kBase));
    // Stopping a channel that doesn't exist changes no value but still writes the file, which
    // makes it a plain read and write of the whole document.
    ASSERT_EQ(orvane->cs("PUT", "/v1/cs/vplan/channel/nobody/stop").status, 200);
    const auto first = orvane->read(kFile);
    ASSERT_EQ(orvane->cs("PUT", "/v1/cs/vplan/channel/nobody/stop").status, 200);
    // Had the first write altered the form of the document in a way the second would alter again,
    // the bytes would differ here.
    EXPECT_EQ(orvane->read(kFile), first);
    // Compares values only, since equality of Boost.JSON objects does not depend on key order. It
    // rules out that both writes agree on a document that has lost something.
    EXPECT_EQ(boost::json::parse(first), boost::json::parse(fill(kBase)));
}

// Writers on many connections at once lose none of each other's changes.
TEST_F(VliveRoutes, ConcurrentAddsAreAllKept) {
    std::error_code ec;
    fs::remove(orvane->dir() / kFile, ec);
    orvane->tmp().write(kFile, R"({"channels":[]})");
    constexpr int kWriters = 12;
    std::vector<std::thread> writers;
    // Sized before the threads start, with one slot for each. No two threads write the same
    // element and the vector never grows meanwhile, so no lock is needed.
    std::vector<long> statuses(kWriters);
    for (int i = 0; i < kWriters; ++i)
        writers.emplace_back([i, &statuses] {
            // `i` is captured by value because the loop goes on changing it. It also makes each
            // channel unique, c3 with stream s3 for example, so no request can be refused as a
            // duplicate and every status has to be 200.
            statuses[static_cast<std::size_t>(i)] =
                orvane->cs("POST", "/v1/cs/vplan/channel/add",
                           fmt::format(R"({{"channel_name":"c{0}","app_name":"live","stream_name":"s{0}"}})", i))
                    .status;
        });
    // All writers must be done before the statuses and the file are read.
    for (auto& t : writers) t.join();
    for (long s : statuses) EXPECT_EQ(s, 200);
    auto doc = boost::json::parse(orvane->read(kFile));
    std::set<std::string> names;
    // If two requests read the same list and each wrote back its own addition, the later write
    // would drop the earlier channel although both had answered 200. Counting the distinct names
    // in the file shows such a loss, which the statuses can't.
    for (const auto& channel : doc.at("channels").as_array()) names.insert(std::string(channel.at("channel_name").as_string()));
    EXPECT_EQ(names.size(), static_cast<std::size_t>(kWriters));
}

// The read step's failures are logged under the route's own target.
TEST_F(VliveRoutes, ReadFailuresAreLoggedUnderTheRoute) {
    std::error_code ec;
    fs::remove(orvane->dir() / kFile, ec);
    // With no file the read itself fails, which gives the first of the two lines looked for below.
    ASSERT_EQ(orvane->cs("GET", "/v1/cs/vplan/channel/list").status, 500);
    orvane->tmp().write(kFile, "{");
    // The unfinished JSON fails in the parse, before any channel is looked up, so the id x need
    // not exist. Using another route than above shows that the target in the log changes with the
    // route.
    ASSERT_EQ(orvane->cs("GET", "/v1/cs/vplan/list/x").status, 500);
    const auto wanted = {
        " - ERROR - zeri::cs::vlive::channel_list - meet error when read virtual broadcast config file : ",
        " - ERROR - zeri::cs::vlive::list - meet error when parse virtual broadcast config file : ",
    };
    // The log is read again until the line turns up, because it need not have reached the file by
    // the time the reply arrives.
    for (const auto* line : wanted)
        EXPECT_TRUE(zeri::test::eventually([&] { return orvane->read("logs/zeri-error.log").find(line) != std::string::npos; }))
            << line;
}

// The demo working directory's file serves the routes as it is.
TEST_F(VliveRoutes, TheExampleFileIsUsable) {
    std::error_code ec;
    // copy_file throws when the target already exists, so whatever an earlier test left has to go
    // first.
    fs::remove(orvane->dir() / kFile, ec);
    fs::copy_file(zeri::test::source_dir() / "example" / kFile, orvane->dir() / kFile);
    auto list = orvane->cs("GET", "/v1/cs/vplan/channel/list");
    EXPECT_EQ(list.body, R"({"code":200,"list":[]})");
    // The empty list alone would not show that the file is usable, since a document without
    // `channels` gives the same reply. Adding succeeds only if the array is really there.
    auto added = orvane->cs("POST", "/v1/cs/vplan/channel/add", R"({"channel_name":"A","app_name":"a","stream_name":"s"})");
    EXPECT_EQ(added.status, 200) << added.body;
}

}  // namespace cs_vlive_test
