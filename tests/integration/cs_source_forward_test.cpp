// The configuration server's source and forward routes, driven over HTTP against the real binary.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/curl.h"
#include "support/orvane_fixture.h"

namespace {

namespace fs = std::filesystem;
using zeri::test::Orvane;

// Compared by value against the text of a row, both when files are laid down and when they are
// checked, so a row can't ask for a regular file whose content is exactly this text.
constexpr const char* kDir = "<dir>";  // a directory in place of a file
// The default application document. Its pull source type lets the source routes add and edit,
// while the push types in source_cases are refused there.
constexpr const char* kPull = R"({"app_type":"live","source_type":"RTMP_PULL"})";

using zeri::test::message;

// One request against an application of its own, with the files before and after.
struct Case {
    // Serves as the directory below conf/, as the {app} part of the URL and as the suffix of the
    // googletest name. It may therefore hold only letters, digits and underscores, and must be
    // unique among the rows of one instantiation, since nothing is cleared between cases. Rows use
    // designated initializers, which have to follow the order of these fields.
    const char* name;  // also the application's name
    // Each state stops a request at a different depth. With nullopt the application check answers
    // 404. With "" the directory passes that check, but a route that reads the document fails, as
    // src_add_no_document shows with its 500. A text such as "{" is found and read but doesn't
    // parse.
    std::optional<std::string> app_doc = kPull;  // nullopt: no application directory; "": directory only
    // Written exactly as given, with no {app} replacement. In fwd_edit_udp_to_rtmp the stored
    // app_name is thus the literal text {app}, and the real name expected afterwards shows that an
    // edit writes app_name anew. Leave this empty when app_doc is nullopt, because laying down a
    // file would bring the application's directory into being.
    std::vector<std::pair<std::string, std::string>> files = {};  // below conf/<app>/
    const char* method = "GET";
    std::string path = {};  // "{app}" stands for the application
    std::optional<std::string> body = std::nullopt;
    long status = 200;
    // Compared with the whole body in every case, so an empty string means an empty body and not
    // an unchecked one. Member order and spacing count.
    std::string reply = {};
    // Holds paths below conf/<app>/, where the value kDir asks for a directory. An empty path
    // stands for the application's directory itself, which is how fwd_add_no_app checks that a
    // refused add didn't create it. No {app} replacement happens here, so a row calls replace_app
    // itself when it needs one.
    std::vector<std::pair<std::string, std::optional<std::string>>> after = {};  // nullopt: absent
    // Empty means the log isn't looked at, unlike an empty reply.
    std::string log = {};  // "target - message" expected in the access log ("{app}" replaced)
};

// googletest finds this overload through the namespace of Case and prints the name for a failing
// parameter, where it would otherwise dump the bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Replaces each {app} in the text. The search resumes at the start of the inserted name and not
// behind it, so app itself must not contain {app}, or the loop would never end.
std::string replace_app(std::string text, std::string_view app) {
    for (auto at = text.find("{app}"); at != std::string::npos; at = text.find("{app}", at)) text.replace(at, 5, app);
    return text;
}

// The fixture serves both TEST_P and TEST_F. The TEST_F tests have no parameter, so they must not
// call GetParam; they build their own Case and use lay_down for the files alone.
class SourceForwardRoutes : public ::testing::TestWithParam<Case> {
protected:
    // googletest runs this once for each of the three instantiations and once more for the TEST_F
    // group, as each counts as a suite of its own. Tests within a group share one Orvane with its
    // directory and log, and keep apart by using different application names.
    static void SetUpTestSuite() { orvane_ = std::make_unique<Orvane>(); }
    // Destroys the Orvane at the end of the group, before the next group builds its own, and not
    // as late as the destruction of static objects.
    static void TearDownTestSuite() { orvane_.reset(); }

    // Builds the state before the request from name, app_doc and files; the other fields play no
    // part, so a TEST_F may leave them at their defaults. Nothing old is removed first, so an
    // application name used twice in one group would start with the leftovers of the first use.
    static void lay_down(const Case& c) {
        const std::string app = c.name;
        auto& dir = orvane_->tmp();
        if (c.app_doc) {
            fs::create_directories(dir.path() / "conf" / app);
            // An empty document leaves the directory without application.json, which is not the
            // same as an empty file.
            if (!c.app_doc->empty()) dir.write("conf/" + app + "/application.json", *c.app_doc);
        }
        for (const auto& [rel, content] : c.files) {
            // Puts a directory where the server expects a file, for the rows about reads and
            // deletes that fail. The parents of an ordinary file aren't made here, so a path such
            // as forward/f.target counts on write to make them.
            if (content == kDir) fs::create_directories(dir.path() / "conf" / app / rel);
            else dir.write("conf/" + app + "/" + rel, content);
        }
    }

    // Compares the tree after the reply with the expectations of the row. Files are compared byte
    // for byte, so a refused request that merely reformatted a stored document would fail too.
    // Paths that a row doesn't list aren't checked.
    static void check_after(const Case& c) {
        for (const auto& [rel, content] : c.after) {
            const auto path = orvane_->dir() / "conf" / c.name / rel;
            std::error_code ec;
            // Uses symlink_status so that a link pointing nowhere still counts as present;
            // following the link would report it as absent.
            if (!content) EXPECT_FALSE(fs::exists(fs::symlink_status(path, ec))) << rel;
            else if (*content == kDir) EXPECT_TRUE(fs::is_directory(path, ec)) << rel;
            else EXPECT_EQ(orvane_->read(fs::path("conf") / c.name / rel), *content) << rel;
        }
    }

    // Null outside the span between SetUpTestSuite and TearDownTestSuite, so the tables of cases,
    // which are built outside any test, must not touch it.
    static std::unique_ptr<Orvane> orvane_;
};

std::unique_ptr<Orvane> SourceForwardRoutes::orvane_;

// Runs one row: files first, then a single request, then reply, files and log. The checks are
// EXPECTs, so a wrong status still shows what happened to the files.
TEST_P(SourceForwardRoutes, AnswersAndLeavesTheFiles) {
    const auto& c = GetParam();
    lay_down(c);
    auto r = orvane_->cs(c.method, replace_app(c.path, c.name), c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.body, c.reply);
    check_after(c);
    if (!c.log.empty()) {
        const auto line = replace_app(c.log, c.name);
        // Polls because the line may reach the log file later than the reply reaches the client.
        // The log is shared by the whole group and searched as one text, so it is the
        // application's name within a line that ties it to this row.
        EXPECT_TRUE(zeri::test::eventually(
            [&] { return orvane_->read("logs/zeri-access.log").find(line) != std::string::npos; }))
            << line;
    }
}

// ---- forwards ------------------------------------------------------------------------------

const std::string kUdpFile =
    "{\n  \"app_name\": \"{app}\",\n  \"stream_name\": \"cam\",\n  \"protocol\": \"udp\",\n"
    "  \"host\": \"10.0.0.9\",\n  \"port\": 5000\n}";
// Kept on one line, unlike the indented layout the server writes. Any rewrite changes the bytes,
// even one with the same members, so finding this text again proves that the file was left alone.
const std::string kStored = R"({"stream_name":"old","protocol":"RTMP","url":"rtmp://h/a"})";

// The add rows pin the order of checks. A body that doesn't deserialize is refused even when the
// application is missing, as in fwd_add_body_refused_before_app. A bad name or a port of 70000 is
// refused before the forward directory is made. The protocol is checked after that, so "udp " with
// its trailing blank gets a 400 yet leaves an empty forward directory. Port 0 and an empty host
// are accepted.
std::vector<Case> forward_cases() {
    // Takes the row by value and fills in what all adds share. The {app} in the path stays until
    // the test replaces it with the name of the row.
    const auto add = [](Case c) {
        c.method = "POST";
        c.path = "/v1/cs/apps/{app}/forward";
        return c;
    };
    const auto at = [](Case c, const char* method, const char* name) {
        c.method = method;
        // The doubled braces are the escape of fmt for literal ones, so with the name f this gives
        // /v1/cs/apps/{app}/forwards/f, still open for replace_app.
        c.path = fmt::format("/v1/cs/apps/{{app}}/forwards/{}", name);
        return c;
    };
    // A stored forward holds app_name and the members its protocol uses: udp drops url and
    // latency, RTMP drops host and port but keeps "ssl":false. The forward_name isn't stored, as
    // the file name carries it. An edit writes the document anew under the same rules, and a
    // refused edit leaves the old bytes. Deleting the last forward keeps the directory. The info
    // route returns any valid JSON as it stands, even an array or a document with a forward_name
    // of its own.
    return {
        add({.name = "fwd_add_udp",
             .body = R"({"forward_name":"f1","stream_name":"cam","protocol":"udp","host":"10.0.0.9","port":5000,"url":"dropped","latency":1})",
             .reply = message(200, "add new forward success!"),
             .after = {{"forward/f1.target", replace_app(kUdpFile, "fwd_add_udp")}}}),
        add({.name = "fwd_add_rtmp_ssl_false",
             .body = R"({"forward_name":"r","stream_name":"s","protocol":"RTMP","url":"rtmp://h/a","ssl":false,"port":1})",
             .reply = message(200, "add new forward success!"),
             .after = {{"forward/r.target", "{\n  \"app_name\": \"fwd_add_rtmp_ssl_false\",\n  \"stream_name\": \"s\",\n"
                                            "  \"protocol\": \"RTMP\",\n  \"url\": \"rtmp://h/a\",\n  \"ssl\": false\n}"}}}),
        add({.name = "fwd_add_bad_protocol_keeps_new_dir",
             .body = R"({"forward_name":"f","stream_name":"s","protocol":"udp ","host":"h","port":1})",
             .status = 400, .reply = message(400, "the protocol is invalid"),
             .after = {{"forward", kDir}, {"forward/f.target", std::nullopt}}}),
        add({.name = "fwd_add_host_first", .body = R"({"forward_name":"f","stream_name":"s","protocol":"SRTCALLER"})",
             .status = 400, .reply = message(400, "host is missing"), .after = {{"forward/f.target", std::nullopt}}}),
        add({.name = "fwd_add_rtmp_null_url", .body = R"({"forward_name":"f","stream_name":"s","protocol":"rtmp","url":null})",
             .status = 400, .reply = message(400, "rtmp url is missing")}),
        add({.name = "fwd_add_no_app", .app_doc = std::nullopt,
             .body = R"({"forward_name":"f","stream_name":"s","protocol":"UDP","host":"h","port":1})",
             .status = 404, .reply = message(404, "Application is not exist!"), .after = {{"", std::nullopt}},
             .log = "zeri::cs::forward::add - prepare to add forward for an application : {app} , but it isn't exist at all!"}),
        add({.name = "fwd_add_forward_is_a_file", .files = {{"forward", "x"}},
             .body = R"({"forward_name":"f","stream_name":"s","protocol":"UDP","host":"h","port":1})",
             .status = 500, .reply = message(500, "add forward fail,internal error"), .after = {{"forward", "x"}},
             .log = "zeri::cs::forward::add - failed to create dir  conf/{app}/forward"}),
        add({.name = "fwd_add_duplicate", .files = {{"forward/f.target", kStored}},
             .body = R"({"forward_name":"f","stream_name":"s","protocol":"UDP","host":"h","port":1})",
             .status = 409, .reply = message(409, "duplicated forward name!"), .after = {{"forward/f.target", kStored}},
             .log = "zeri::cs::forward::add - prepare to add a new forward , but it is exist already. conf/{app}/forward/f.target"}),
        add({.name = "fwd_add_port_out_of_range",
             .body = R"({"forward_name":"f","stream_name":"s","protocol":"UDP","host":"h","port":70000})",
             .status = 400, .reply = "Json deserialize error: port: invalid value: integer `70000`, expected u16",
             .after = {{"forward", std::nullopt}}}),
        add({.name = "fwd_add_port_zero", .body = R"({"forward_name":"z","stream_name":"s","protocol":"UDP","host":"","port":0})",
             .reply = message(200, "add new forward success!"),
             .after = {{"forward/z.target", "{\n  \"app_name\": \"fwd_add_port_zero\",\n  \"stream_name\": \"s\",\n"
                                            "  \"protocol\": \"UDP\",\n  \"host\": \"\",\n  \"port\": 0\n}"}}}),
        add({.name = "fwd_add_empty_name", .body = R"({"forward_name":"","stream_name":"s","protocol":"UDP","host":"h","port":1})",
             .status = 400, .reply = message(400, "invalid request!"), .after = {{"forward", std::nullopt}}}),
        add({.name = "fwd_add_numeric_name", .body = R"({"forward_name":1,"stream_name":"s","protocol":"UDP","host":"h","port":1})",
             .status = 400, .reply = message(400, "invalid request!"), .after = {{"forward", std::nullopt}}}),
        add({.name = "fwd_add_body_refused_before_app", .app_doc = std::nullopt, .body = R"({"forward_name":"f"})",
             .status = 400, .reply = "Json deserialize error: missing field `stream_name`"}),

        at({.name = "fwd_edit_udp_to_rtmp", .files = {{"forward/f.target", kUdpFile}},
            .body = R"({"stream_name":"cam","protocol":"RTMP","url":"rtmp://h/b","host":"h","port":1,"bind_local_ip":"b"})",
            .reply = message(200, "edit forward success!"),
            .after = {{"forward/f.target", "{\n  \"app_name\": \"fwd_edit_udp_to_rtmp\",\n  \"stream_name\": \"cam\",\n"
                                           "  \"protocol\": \"RTMP\",\n  \"url\": \"rtmp://h/b\",\n  \"bind_local_ip\": \"b\"\n}"}}},
           "PUT", "f"),
        at({.name = "fwd_edit_missing_forward", .body = R"({"stream_name":"s","protocol":"UDP","host":"h","port":1})",
            .status = 404, .reply = message(404, "the forward is not exist"), .after = {{"forward", std::nullopt}},
             .log = "zeri::cs::forward::edit - prepare to save forward info : f , but it isn't exist at all!"},
           "PUT", "f"),
        at({.name = "fwd_edit_no_app", .app_doc = std::nullopt, .body = R"({"stream_name":"s","protocol":"UDP","host":"h","port":1})",
            .status = 404, .reply = message(404, "Application is not exist!"),
             .log = "zeri::cs::forward::edit - prepare to save forward info for an application : {app} , but the application isn't exist at all!"},
           "PUT", "f"),
        at({.name = "fwd_edit_refused_keeps_file", .files = {{"forward/f.target", kStored}},
            .body = R"({"stream_name":"s","protocol":"UDP","host":"h"})", .status = 400, .reply = message(400, "port is missing"),
            .after = {{"forward/f.target", kStored}}},
           "PUT", "f"),
        at({.name = "fwd_edit_latency_out_of_range", .files = {{"forward/f.target", kStored}},
            .body = R"({"stream_name":"s","protocol":"SRTCALLER","host":"h","port":1,"latency":-5})", .status = 400,
            .reply = "Json deserialize error: latency: invalid value: integer `-5`, expected u32",
            .after = {{"forward/f.target", kStored}}},
           "PUT", "f"),

        at({.name = "fwd_delete", .files = {{"forward/f.target", kStored}, {"forward/g.target", kStored}},
            .reply = message(200, "delete forward success!"),
            .after = {{"forward/f.target", std::nullopt}, {"forward/g.target", kStored}}},
           "DELETE", "f"),
        at({.name = "fwd_delete_last_keeps_dir", .files = {{"forward/f.target", kStored}},
            .reply = message(200, "delete forward success!"), .after = {{"forward", kDir}}},
           "DELETE", "f"),
        at({.name = "fwd_delete_no_app", .app_doc = std::nullopt, .status = 404, .reply = message(404, "the app is not exist!"),
             .log = "zeri::cs::forward::delete - prepare to delete a forward for an application : {app} , but the app isn't exist at all!"},
           "DELETE", "f"),
        at({.name = "fwd_delete_missing", .status = 404, .reply = message(404, "the forward is not exist"),
             .log = "zeri::cs::forward::delete - prepare to delete a forward : f , but it isn't exist at all!"}, "DELETE", "f"),
        at({.name = "fwd_delete_a_directory", .files = {{"forward/d.target", kDir}}, .status = 500,
            .reply = message(500, "delete forward fail,internal error"), .after = {{"forward/d.target", kDir}},
             .log = "zeri::cs::forward::delete - Is a directory"},
           "DELETE", "d"),

        at({.name = "fwd_info", .files = {{"forward/f.target", R"({"url":"u","stream_name":"s","forward_name":"x"})"}},
            .reply = R"({"code":200,"data":{"url":"u","stream_name":"s","forward_name":"x"}})"},
           "GET", "f"),
        at({.name = "fwd_info_array", .files = {{"forward/f.target", "[1,2]"}}, .reply = R"({"code":200,"data":[1,2]})"},
           "GET", "f"),
        at({.name = "fwd_info_broken", .files = {{"forward/f.target", "{"}}, .status = 500, .reply = message(500, "internal error"),
             .log = "zeri::cs::forward::info - meet error when parse forward config file : "},
           "GET", "f"),
        at({.name = "fwd_info_directory", .files = {{"forward/f.target", kDir}}, .status = 500,
            .reply = message(500, "internal error")},
           "GET", "f"),
        at({.name = "fwd_info_missing", .files = {{"forward/f.target.bak", kStored}}, .status = 404,
            .reply = message(404, "the forward is not exist"),
             .log = "zeri::cs::forward::info - prepare to get forward info : f , but it isn't exist at all!"},
           "GET", "f"),
        at({.name = "fwd_info_no_app", .app_doc = std::nullopt, .status = 404, .reply = message(404, "Application is not exist!"),
             .log = "zeri::cs::forward::info - prepare to get forward info of an application : {app} , but the application isn't exist at all!"},
           "GET", "f"),
    };
}

// The lambda turns the row's name into the test's name, so one row can be run alone, for instance
// with the filter Forwards/SourceForwardRoutes.AnswersAndLeavesTheFiles/fwd_delete. Duplicate
// names would be rejected by googletest.
INSTANTIATE_TEST_SUITE_P(Forwards, SourceForwardRoutes, ::testing::ValuesIn(forward_cases()),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- sources -------------------------------------------------------------------------------

const std::string kSourceFile = "{\n  \"transport\": \"tcp\",\n  \"url\": \"rtmp://old/a\",\n  \"recv_buf_size\": 10\n}";

// Adding a source keeps only the url, and an empty one is allowed, whereas an edit refuses an
// empty source_url. Adds and edits read the application's document and answer 500 for a push type,
// leaving the files as they were. An edit checks its body before it looks for the application,
// which is why several 400 rows have no application at all. It then changes url in place and
// leaves the other stored members alone.
std::vector<Case> source_cases() {
    const auto add = [](Case c) {
        c.method = "POST";
        c.path = "/v1/cs/apps/{app}/source";
        return c;
    };
    // The suffix is what follows sources/ in the path: a plain source name, or cam/properties for
    // the route that sets properties.
    const auto at = [](Case c, const char* method, const char* suffix) {
        c.method = method;
        c.path = fmt::format("/v1/cs/apps/{{app}}/sources/{}", suffix);
        return c;
    };
    // Used to show that add and edit are refused for a push application while delete still works.
    const std::string push = R"({"source_type":"RTMP_PUSH"})";
    // Delete needs the application's directory but not its document, as src_delete succeeds
    // without one. Setting properties replaces the whole document except url, which is carried
    // over from the stored file: {"transport":"udp"} loses recv_buf_size and gets the old url at
    // its end, while a body with a url member keeps that member's place but not its value. A null
    // body counts as an empty object, and a stored url that isn't text becomes null. Here a
    // missing source is reported before a broken body, the reverse of edit.
    return {
        add({.name = "src_add", .body = R"({"source_name":"cam","source_url":"rtmp://h/a","other":1})",
             .reply = message(200, "add new source success!"),
             .after = {{"source/cam.stream", "{\n  \"url\": \"rtmp://h/a\"\n}"}}}),
        add({.name = "src_add_webrtc", .app_doc = R"({"source_type":"WEBRTC"})",
             .body = R"({"source_name":"cam","source_url":""})", .reply = message(200, "add new source success!"),
             .after = {{"source/cam.stream", "{\n  \"url\": \"\"\n}"}}}),
        add({.name = "src_add_twice", .files = {{"source/cam.stream", kSourceFile}},
             .body = R"({"source_name":"cam","source_url":"rtmp://new"})", .status = 409,
             .reply = message(409, "the source is already exist!"), .after = {{"source/cam.stream", kSourceFile}},
             .log = "zeri::cs::source::add - prepare to add a new source , but it is exist already. conf/{app}/source/cam.stream"}),
        add({.name = "src_add_rtmp_push", .app_doc = push, .body = R"({"source_name":"cam","source_url":"u"})",
             .status = 500, .reply = message(500, "You can not add stream to this application !"), .after = {{"source", std::nullopt}}}),
        add({.name = "src_add_rtsp_push", .app_doc = R"({"source_type":"RTSP_PUSH"})",
             .body = R"({"source_name":"cam","source_url":"u"})", .status = 500,
             .reply = message(500, "You can not add stream to this application !")}),
        add({.name = "src_add_source_is_a_file", .files = {{"source", "x"}}, .body = R"({"source_name":"cam","source_url":"u"})",
             .status = 500, .reply = message(500, "add source fail,internal error"), .after = {{"source", "x"}}}),
        add({.name = "src_add_no_document", .app_doc = "", .body = R"({"source_name":"cam","source_url":"u"})",
             .status = 500, .reply = message(500, "internal error"), .after = {{"source", std::nullopt}},
             .log = "zeri::cs::source::add - meet error when read app config file : No such file or directory"}),
        add({.name = "src_add_broken_document", .app_doc = "{", .body = R"({"source_name":"cam","source_url":"u"})",
             .status = 500, .reply = message(500, "internal error"),
             .log = "zeri::cs::source::add - meet error when parse app config file : "}),
        add({.name = "src_add_no_app", .app_doc = std::nullopt, .body = R"({"source_name":"cam","source_url":"u"})",
             .status = 404, .reply = message(404, "Application is not exist!"),
             .log = "zeri::cs::source::add - prepare to add a new source for an application : {app} , but the application isn't exist at all!"}),
        add({.name = "src_add_empty_name", .body = R"({"source_name":"","source_url":"u"})", .status = 400,
             .reply = message(400, "invalid request!"), .after = {{"source", std::nullopt}}}),
        add({.name = "src_add_url_not_text", .body = R"({"source_name":"cam","source_url":5})", .status = 400,
             .reply = "Json deserialize error: source_url: invalid type: integer `5`, expected a string"}),

        at({.name = "src_edit_keeps_other_members", .files = {{"source/cam.stream", kSourceFile}},
            .body = R"({"source_url":"rtmp://new/b","transport":"udp"})", .reply = message(200, "edit source info success!"),
            .after = {{"source/cam.stream", "{\n  \"transport\": \"tcp\",\n  \"url\": \"rtmp://new/b\",\n  \"recv_buf_size\": 10\n}"}}},
           "PUT", "cam"),
        at({.name = "src_edit_not_json", .app_doc = std::nullopt, .body = "nope", .status = 400,
            .reply = message(400, "the request body is invalid!")},
           "PUT", "cam"),
        at({.name = "src_edit_url_number", .app_doc = std::nullopt, .body = R"({"source_url":5})", .status = 400,
            .reply = message(400, "the property source_url is missing")},
           "PUT", "cam"),
        at({.name = "src_edit_url_null", .files = {{"source/cam.stream", kSourceFile}}, .body = R"({"source_url":null})",
            .status = 400, .reply = message(400, "the property source_url is missing"),
            .after = {{"source/cam.stream", kSourceFile}}},
           "PUT", "cam"),
        at({.name = "src_edit_url_empty", .app_doc = std::nullopt, .body = R"({"source_url":""})", .status = 400,
            .reply = message(400, "the property source_url is invalid")},
           "PUT", "cam"),
        at({.name = "src_edit_no_app", .app_doc = std::nullopt, .body = R"({"source_url":"u"})", .status = 404,
            .reply = message(404, "Application is not exist!"),
             .log = "zeri::cs::source::edit - prepare to edit a new source for an application : {app} , but the application isn't exist at all!"},
           "PUT", "cam"),
        at({.name = "src_edit_push", .app_doc = push, .files = {{"source/cam.stream", kSourceFile}},
            .body = R"({"source_url":"u"})", .status = 500, .reply = message(500, "You can not edit stream to this application !"),
            .after = {{"source/cam.stream", kSourceFile}}},
           "PUT", "cam"),
        at({.name = "src_edit_missing", .body = R"({"source_url":"u"})", .status = 404,
            .reply = message(404, "the source isn't exist!"), .after = {{"source/cam.stream", std::nullopt}},
             .log = "zeri::cs::source::edit - prepare to edit a source, but it isn't exist. conf/{app}/source/cam.stream"},
           "PUT", "cam"),
        at({.name = "src_edit_broken_file", .files = {{"source/cam.stream", "{"}}, .body = R"({"source_url":"u"})",
            .status = 500, .reply = message(500, "internal error"), .after = {{"source/cam.stream", "{"}},
             .log = "zeri::cs::source::edit - meet error when parse source config file : "},
           "PUT", "cam"),

        at({.name = "src_delete", .app_doc = "", .files = {{"source/cam.stream", kSourceFile}, {"source/b.stream", "{}"}},
            .reply = message(200, "delete source success!"),
            .after = {{"source/cam.stream", std::nullopt}, {"source/b.stream", "{}"}}},
           "DELETE", "cam"),
        at({.name = "src_delete_push", .app_doc = push, .files = {{"source/cam.stream", kSourceFile}},
            .reply = message(200, "delete source success!"), .after = {{"source/cam.stream", std::nullopt}, {"source", kDir}}},
           "DELETE", "cam"),
        at({.name = "src_delete_missing", .status = 404, .reply = message(404, "the source is not exist"),
             .log = "zeri::cs::source::delete - prepare to delete a source of an application : conf/{app}/source/cam.stream , but it isn't exist at all!"}, "DELETE", "cam"),
        at({.name = "src_delete_no_app", .app_doc = std::nullopt, .status = 404, .reply = message(404, "the app is not exist!"),
             .log = "zeri::cs::source::delete - prepare to delete a source of an application : {app} , but the application isn't exist at all!"},
           "DELETE", "cam"),

        at({.name = "src_props_replace_all", .files = {{"source/cam.stream", kSourceFile}}, .body = R"({"transport":"udp"})",
            .reply = message(200, "set property for source success!"),
            .after = {{"source/cam.stream", "{\n  \"transport\": \"udp\",\n  \"url\": \"rtmp://old/a\"\n}"}}},
           "POST", "cam/properties"),
        at({.name = "src_props_url_in_its_place", .files = {{"source/cam.stream", kSourceFile}},
            .body = R"({"a":1,"url":"ignored","b":[true]})", .reply = message(200, "set property for source success!"),
            .after = {{"source/cam.stream", "{\n  \"a\": 1,\n  \"url\": \"rtmp://old/a\",\n  \"b\": [\n    true\n  ]\n}"}}},
           "POST", "cam/properties"),
        at({.name = "src_props_no_text_url", .files = {{"source/cam.stream", R"({"url":5})"}}, .body = "null",
            .reply = message(200, "set property for source success!"), .after = {{"source/cam.stream", "{\n  \"url\": null\n}"}}},
           "POST", "cam/properties"),
        at({.name = "src_props_not_json", .files = {{"source/cam.stream", kSourceFile}}, .body = "{", .status = 500,
            .reply = message(500, "invalid parameters"), .after = {{"source/cam.stream", kSourceFile}}},
           "POST", "cam/properties"),
        at({.name = "src_props_array", .files = {{"source/cam.stream", kSourceFile}}, .body = "[1]", .status = 500,
            .reply = message(500, "invalid parameters"), .after = {{"source/cam.stream", kSourceFile}}},
           "POST", "cam/properties"),
        at({.name = "src_props_missing_before_body", .body = "{", .status = 404, .reply = message(404, "the source is not exist"),
             .log = "zeri::cs::source::property - prepare to set a source property for an application : conf/{app}/source/cam.stream , but it isn't exist at all!"},
           "POST", "cam/properties"),
        at({.name = "src_props_no_app", .app_doc = std::nullopt, .body = "{}", .status = 404,
            .reply = message(404, "Application is not exist!"),
             .log = "zeri::cs::source::property - prepare to set source property for an application : {app} , but the application isn't exist at all!"},
           "POST", "cam/properties"),

        at({.name = "src_info", .files = {{"source/cam.stream", kSourceFile}},
            .reply = R"({"code":200,"data":{"transport":"tcp","url":"rtmp://old/a","recv_buf_size":10}})"},
           "GET", "cam"),
        at({.name = "src_info_directory", .files = {{"source/cam.stream", kDir}}, .status = 500,
            .reply = message(500, "internal error"),
             .log = "zeri::cs::source::info - meet error when read source config file : Is a directory"},
           "GET", "cam"),
        at({.name = "src_info_broken", .files = {{"source/cam.stream", "[1,"}}, .status = 500,
            .reply = message(500, "internal error")},
           "GET", "cam"),
        at({.name = "src_info_missing", .status = 404, .reply = message(404, "the source is not exist"),
             .log = "zeri::cs::source::info - prepare to get a source info of an application : conf/{app}/source/cam.stream , but it isn't exist at all!"}, "GET", "cam"),
        at({.name = "src_info_no_app", .app_doc = std::nullopt, .status = 404, .reply = message(404, "Application is not exist!"),
             .log = "zeri::cs::source::info - prepare to get source info of an application : {app} , but the application isn't exist at all!"},
           "GET", "cam"),
    };
}

// A suite of its own for googletest, so these rows run against a new Orvane and could reuse names
// from the forward rows without a clash.
INSTANTIATE_TEST_SUITE_P(Sources, SourceForwardRoutes, ::testing::ValuesIn(source_cases()),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- lists ---------------------------------------------------------------------------------

std::vector<Case> list_cases() {
    // The method stays at the default GET. The query is appended as it stands, so it must bring
    // its own question mark, or be empty for a list without a filter.
    const auto forwards = [](Case c, const char* query) {
        c.path = std::string("/v1/cs/apps/{app}/forwards") + query;
        return c;
    };
    const auto sources = [](Case c) {
        c.path = "/v1/cs/apps/{app}/sources";
        return c;
    };
    // With stream_name=cam only b is listed. In a the name differs in case, c doesn't end in
    // .target, d doesn't parse, and e holds null and so has no stream name to match. The broken
    // and foreign files are passed over and don't turn the answer into an error.
    const std::vector<std::pair<std::string, std::string>> two = {
        {"forward/a.target", R"({"stream_name":"Cam","protocol":"RTMP","forward_name":"other"})"},
        {"forward/b.target", R"({"stream_name":"cam"})"},
        {"forward/c.target.bak", R"({"stream_name":"cam"})"},
        {"forward/d.target", "{"},
        {"forward/e.target", "null"},
    };
    // The listed name comes from the file name: src_list answers cam although the document says x.
    // A missing forward or source directory gives an empty list, but a missing application gives
    // 404. Unknown query parameters are ignored, while a repeated stream_name is refused with 400.
    // At most one entry is expected in each row, because the reply is compared as text and the
    // directory's order isn't fixed.
    return {
        forwards({.name = "fwd_list_stream", .files = two,
                  .reply = R"({"code":200,"list":[{"stream_name":"cam","forward_name":"b"}]})"},
                 "?stream_name=cam&other=1"),
        forwards({.name = "fwd_list_no_dir", .reply = R"({"code":200,"list":[]})"}, ""),
        forwards({.name = "fwd_list_no_match", .files = two, .reply = R"({"code":200,"list":[]})"}, "?stream_name=CAM"),
        forwards({.name = "fwd_list_name_twice", .status = 400,
                  .reply = "Query deserialize error: duplicate field `stream_name`"},
                 "?stream_name=a&stream_name=b"),
        forwards({.name = "fwd_list_no_app", .app_doc = std::nullopt, .status = 404,
                  .reply = message(404, "Application is not exist!"),
             .log = "zeri::cs::forward::list - prepare to get the forward list of an application : {app} , but the application isn't exist at all!"},
                 ""),
        sources({.name = "src_list", .files = {{"source/cam.stream", R"({"source_name":"x","url":"u"})"},
                                               {"source/cam.stream.bak", "{}"},
                                               {"source/dir.stream", kDir},
                                               {"source/bad.stream", "{"}},
                 .reply = R"({"code":200,"list":[{"source_name":"cam","url":"u"}]})"}),
        sources({.name = "src_list_no_dir", .reply = R"({"code":200,"list":[]})"}),
        sources({.name = "src_list_no_app", .app_doc = std::nullopt, .status = 404,
                 .reply = message(404, "Application is not exist!"),
             .log = "zeri::cs::source::list - prepare to get source list of an application : {app} , but the application isn't exist at all!"}),
    };
}

INSTANTIATE_TEST_SUITE_P(Lists, SourceForwardRoutes, ::testing::ValuesIn(list_cases()),
                         [](const auto& p) { return std::string(p.param.name); });

// Several documents: the order is the directory's, so compare as sets. A file holding null is an
// empty document, listed with its name alone.
TEST_F(SourceForwardRoutes, ForwardListWithoutFilterHoldsEveryObjectFile) {
    // The name has to match the application written out in the request path below, because
    // replace_app isn't used in this test. The array in c is valid JSON but not an object, so it
    // is expected to be left out.
    Case c{.name = "fwd_list_all",
           .files = {{"forward/a.target", R"({"stream_name":"Cam","forward_name":"other"})"},
                     {"forward/b.target", R"({"stream_name":"cam"})"},
                     {"forward/c.target", "[1]"},
                     {"forward/e.target", "null"}}};
    lay_down(c);
    // An empty stream_name must act like none at all and not select documents whose stream name is
    // empty, so both queries expect the same three entries.
    for (const char* query : {"", "?stream_name="}) {
        auto r = orvane_->cs("GET", std::string("/v1/cs/apps/fwd_list_all/forwards") + query);
        // Ends the test on an error reply, since the parsing below would throw on a body that
        // isn't JSON.
        ASSERT_EQ(r.status, 200) << r.body;
        // Held by value because the parsed document is a temporary that is gone at the end of this
        // statement; a reference into it would dangle.
        auto list = boost::json::parse(r.body).at("list").as_array();
        std::vector<std::string> items;
        for (const auto& v : list) items.push_back(boost::json::serialize(v));
        // Sorts the serialized texts by byte, so the expected list must be in that order as well:
        // forward_name comes before stream_name, and "Cam" before "cam" since capitals sort lower.
        std::sort(items.begin(), items.end());
        EXPECT_EQ(items, (std::vector<std::string>{R"({"forward_name":"e"})",
                                                   R"({"stream_name":"Cam","forward_name":"a"})",
                                                   R"({"stream_name":"cam","forward_name":"b"})"}));
    }
}

// ---- names that would leave the application's directory ------------------------------------

TEST_F(SourceForwardRoutes, TraversalNamesTouchNothing) {
    // Lays targets at the places the probes would reach. From conf/escape/forward, ../victim leads
    // to conf/escape/victim.target. The file below source also makes that directory exist, so
    // source/../../outside.stream is a path that really resolves to conf/outside.stream.
    Case c{.name = "escape", .files = {{"victim.target", "keep"}, {"source/victim.stream", "{}"}}};
    lay_down(c);
    auto& dir = orvane_->tmp();
    // Lies beside the application's directory, directly in conf/, where ../../outside leads from a
    // source or forward directory.
    dir.write("conf/outside.stream", "{\"url\":\"keep\"}");
    dir.write("conf/outside.target", "{}");

    // One request with the reply it must get. All probes run against the same tree, and the files
    // are compared once after the last of them.
    struct Probe {
        const char* method;
        std::string path;
        std::optional<std::string> body;
        long status;
        std::string reply;
    };
    // The remaining members of a valid forward, without the braces. Behind a forward_name it
    // completes an add, and alone between braces it is an edit body. As the bodies are otherwise
    // complete, the name is what the server has left to refuse.
    const std::string fwd = R"("stream_name":"s","protocol":"UDP","host":"h","port":1)";
    // A bad name in a body is answered with 400, a bad name in the path with 404, as if nothing
    // were there. In the paths %2F stands for a slash and %2E for a dot. The last probe decodes to
    // ../conf/escape, which from conf/ leads back to the real application, so its 404 shows that
    // the name itself is refused and not merely a path that leads elsewhere.
    const Probe probes[] = {
        {"POST", "/v1/cs/apps/escape/forward", fmt::format(R"({{"forward_name":"../victim",{}}})", fwd), 400,
         message(400, "invalid request!")},
        {"POST", "/v1/cs/apps/escape/forward", fmt::format(R"({{"forward_name":"../../outside",{}}})", fwd), 400,
         message(400, "invalid request!")},
        {"POST", "/v1/cs/apps/escape/forward", fmt::format(R"({{"forward_name":"..",{}}})", fwd), 400,
         message(400, "invalid request!")},
        {"POST", "/v1/cs/apps/escape/source", R"({"source_name":"../../outside","source_url":"x"})", 400,
         message(400, "invalid request!")},
        {"POST", "/v1/cs/apps/../forward", fmt::format(R"({{"forward_name":"outside",{}}})", fwd), 404,
         message(404, "Application is not exist!")},
        {"POST", "/v1/cs/apps/%2E%2E/source", R"({"source_name":"outside","source_url":"x"})", 404,
         message(404, "Application is not exist!")},
        {"DELETE", "/v1/cs/apps/escape/forwards/..%2Fvictim", std::nullopt, 404, message(404, "the forward is not exist")},
        {"DELETE", "/v1/cs/apps/escape/forwards/..%2F..%2Foutside", std::nullopt, 404,
         message(404, "the forward is not exist")},
        {"DELETE", "/v1/cs/apps/..%2Fconf/forwards/outside", std::nullopt, 404, message(404, "the app is not exist!")},
        {"DELETE", "/v1/cs/apps/escape/sources/..%2F..%2Foutside", std::nullopt, 404,
         message(404, "the source is not exist")},
        {"DELETE", "/v1/cs/apps/escape/sources/%2E%2E", std::nullopt, 404, message(404, "the source is not exist")},
        {"PUT", "/v1/cs/apps/escape/forwards/..%2Fvictim", fmt::format("{{{}}}", fwd), 404,
         message(404, "the forward is not exist")},
        {"PUT", "/v1/cs/apps/escape/sources/..%2F..%2Foutside", R"({"source_url":"changed"})", 404,
         message(404, "the source isn't exist!")},
        {"POST", "/v1/cs/apps/escape/sources/..%2F..%2Foutside/properties", "{}", 404,
         message(404, "the source is not exist")},
        {"GET", "/v1/cs/apps/escape/sources/..%2F..%2Foutside", std::nullopt, 404, message(404, "the source is not exist")},
        {"GET", "/v1/cs/apps/escape/forwards/..%2F..%2Foutside", std::nullopt, 404,
         message(404, "the forward is not exist")},
        {"GET", "/v1/cs/apps/..%2Fconf%2Fescape/sources", std::nullopt, 404, message(404, "Application is not exist!")},
    };
    for (const auto& p : probes) {
        auto r = orvane_->cs(p.method, p.path, p.body);
        // The method and path go into the message because all probes share this one test and no
        // test name tells them apart.
        EXPECT_EQ(r.status, p.status) << p.method << " " << p.path << " " << r.body;
        EXPECT_EQ(r.body, p.reply) << p.method << " " << p.path;
    }
    // The content is compared, not just the presence, so an edit or an add that went through to
    // one of these files would show as well as a delete.
    EXPECT_EQ(orvane_->read("conf/escape/victim.target"), "keep");
    EXPECT_EQ(orvane_->read("conf/escape/source/victim.stream"), "{}");
    EXPECT_EQ(orvane_->read("conf/outside.stream"), "{\"url\":\"keep\"}");
    EXPECT_EQ(orvane_->read("conf/outside.target"), "{}");
    // The refused adds must not leave a directory behind either. The first check covers names
    // tried within the application, the next two cover application names that would resolve to
    // conf/ itself.
    EXPECT_FALSE(orvane_->exists("conf/escape/forward"));
    EXPECT_FALSE(orvane_->exists("conf/forward"));
    EXPECT_FALSE(orvane_->exists("conf/source"));
}

// ---- a whole life, and racing adds -----------------------------------------------------------

TEST_F(SourceForwardRoutes, ConcurrentAddsOfOneNameCreateItOnce) {
    // Only application.json exists at the start, so the racing requests also compete to create the
    // forward and source directories.
    lay_down(Case{.name = "race"});
    // Sized before any thread starts, so the elements never move. Each thread writes only its own
    // element, which needs no lock.
    std::vector<long> statuses(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        // The index is captured by value because the loop goes on changing it while the threads
        // run. It also makes the bodies differ, s0 to s7 and u0 to u7, though all eight ask for
        // the same two names.
        threads.emplace_back([&, i] {
            statuses[i] = orvane_->cs("POST", "/v1/cs/apps/race/forward",
                                      fmt::format(R"({{"forward_name":"f","stream_name":"s{}","protocol":"RTMP","url":"u"}})", i))
                              .status;
            // The status of the source add isn't kept; for sources only the resulting file is
            // checked.
            orvane_->cs("POST", "/v1/cs/apps/race/source", fmt::format(R"({{"source_name":"s","source_url":"u{}"}})", i));
        });
    }
    // The statuses may be read only after every thread has finished, and a thread still joinable
    // when the vector is destroyed would end the program.
    for (auto& t : threads) t.join();
    // Of eight adds one must win and the other seven must see the duplicate, so 1 and 7 account
    // for all of them and leave no room for a 500.
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409), 7);
    // whichever won, the file is whole
    auto forward = boost::json::parse(orvane_->read("conf/race/forward/f.target")).as_object();
    // The four members are app_name, stream_name, protocol and url. A file cut short or mixed from
    // two writers would already throw in the parse above, or fail here with another count.
    EXPECT_EQ(forward.size(), 4u);
    auto source = boost::json::parse(orvane_->read("conf/race/source/s.stream")).as_object();
    // A source added with a name and a url stores the url alone.
    EXPECT_EQ(source.size(), 1u);
}

// Follows one forward through add, read, edit, list and delete, each step building on the files
// left by the one before. The changing steps that later ones need are ASSERTs, so a failure stops
// the test there and not in a row of misleading errors.
TEST_F(SourceForwardRoutes, ForwardLifeSeenThroughTheReadRoutes) {
    lay_down(Case{.name = "life"});
    const auto cs = [](const char* method, const std::string& path, std::optional<std::string> body = std::nullopt) {
        return orvane_->cs(method, path, std::move(body));
    };
    // An SRTLISTENER forward keeps fc, which shows in the read below. The later change to udp
    // replaces the document, so fc is gone from the list although the edit never mentioned it.
    ASSERT_EQ(cs("POST", "/v1/cs/apps/life/forward",
                 R"({"forward_name":"f","stream_name":"cam","protocol":"SRTLISTENER","host":"h","port":9,"fc":3})")
                  .status,
              200);
    EXPECT_EQ(cs("GET", "/v1/cs/apps/life/forwards/f").body,
              R"({"code":200,"data":{"app_name":"life","stream_name":"cam","protocol":"SRTLISTENER","host":"h","port":9,"fc":3}})");
    ASSERT_EQ(cs("PUT", "/v1/cs/apps/life/forwards/f", R"({"stream_name":"cam2","protocol":"udp","host":"h","port":1})").status,
              200);
    // The list appends forward_name to the stored members, while the read of a single forward
    // above returns the document without it.
    EXPECT_EQ(cs("GET", "/v1/cs/apps/life/forwards?stream_name=cam2").body,
              R"({"code":200,"list":[{"app_name":"life","stream_name":"cam2","protocol":"udp","host":"h","port":1,"forward_name":"f"}]})");
    ASSERT_EQ(cs("DELETE", "/v1/cs/apps/life/forwards/f").status, 200);
    EXPECT_EQ(cs("DELETE", "/v1/cs/apps/life/forwards/f").body, message(404, "the forward is not exist"));
    // The forward directory outlasts its last file, and an empty directory must give an empty list
    // just as a missing one does.
    EXPECT_EQ(cs("GET", "/v1/cs/apps/life/forwards").body, R"({"code":200,"list":[]})");
    // the name is free again
    EXPECT_EQ(cs("POST", "/v1/cs/apps/life/forward", R"({"forward_name":"f","stream_name":"s","protocol":"RTMP","url":"u"})").status,
              200);
}

// Shows how the three writing routes combine on one document, ending in a delete that succeeds
// only once.
TEST_F(SourceForwardRoutes, SourceLifeSeenThroughTheReadRoutes) {
    lay_down(Case{.name = "slife"});
    const auto cs = [](const char* method, const std::string& path, std::optional<std::string> body = std::nullopt) {
        return orvane_->cs(method, path, std::move(body));
    };
    ASSERT_EQ(cs("POST", "/v1/cs/apps/slife/source", R"({"source_name":"cam","source_url":"rtmp://a"})").status, 200);
    ASSERT_EQ(cs("POST", "/v1/cs/apps/slife/sources/cam/properties", R"({"transport":"tcp"})").status, 200);
    // Changes url only, so transport must still be there in the read below. The edit of a forward
    // differs, as it writes the whole document anew.
    ASSERT_EQ(cs("PUT", "/v1/cs/apps/slife/sources/cam", R"({"source_url":"rtmp://b"})").status, 200);
    EXPECT_EQ(cs("GET", "/v1/cs/apps/slife/sources/cam").body, R"({"code":200,"data":{"transport":"tcp","url":"rtmp://b"}})");
    EXPECT_EQ(cs("GET", "/v1/cs/apps/slife/sources").body,
              R"({"code":200,"list":[{"transport":"tcp","url":"rtmp://b","source_name":"cam"}]})");
    ASSERT_EQ(cs("DELETE", "/v1/cs/apps/slife/sources/cam").status, 200);
    EXPECT_EQ(cs("DELETE", "/v1/cs/apps/slife/sources/cam").body, message(404, "the source is not exist"));
}

}  // namespace
