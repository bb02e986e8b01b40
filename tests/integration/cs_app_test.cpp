// The configuration server's application routes through the real binary: create, read, delete, list.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "net/url.h"
#include "util/names.h"
#include "support/orvane_fixture.h"

namespace {

namespace fs = std::filesystem;
using zeri::test::Orvane;
using zeri::test::OrvaneOptions;

// Drives the create, read, delete and list routes of a running server and checks an answer
// together with the files under conf/, so that a status and its effect on disk are proved as a
// pair. Each fixture class holds one Orvane for a whole suite behind a static pointer, so the
// tests of a suite work on the same files and pick application names that do not clash. Some tests
// place or change files by hand before a request, to reach states that creation does not produce.
// Expected replies are put together as raw text, which makes key order part of the check; the
// helpers insert their arguments without JSON escaping.
std::string message(unsigned code, std::string_view text) {
    return fmt::format(R"({{"code":{},"message":"{}"}})", code, text);
}

// Formats a time as 14 digits of local time, year first and seconds last, so that comparing two
// stamps as strings compares the times. Five past three in the afternoon ends the stamp in 150500.
// The zone is that of the test process, so a comparison with a stamp of the server needs both to
// run in the same zone.
std::string local_stamp(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
    return buf;
}

// Reads the template from the source tree, not from the server's directory, and drops the newlines
// at its end, because the document the server writes is expected to end without one. A file that
// cannot be opened gives an empty text, and the comparison in the caller then fails.
std::string example_template(std::string_view file) {
    std::ifstream in(zeri::test::source_dir() / "example/conf" / std::string(file), std::ios::binary);
    // The empty second argument is a default-made iterator, which stands for the end of the
    // stream, so the whole file is read.
    std::string text{std::istreambuf_iterator<char>(in), {}};
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// Works on its own copy and swaps the first occurrence. If there is none, it returns a marker that
// names the text sought, so the comparison in the test fails with the reason in its output instead
// of comparing against an unchanged template.
std::string replace_once(std::string text, std::string_view from, std::string_view to) {
    auto pos = text.find(from);
    if (pos == std::string::npos) return "<" + std::string(from) + " not found>";
    return text.replace(pos, from.size(), to);
}

// Every path below the working directory, so a refusal can be shown to have touched nothing.
std::set<std::string> tree(const fs::path& root) {
    // Paths are kept, not contents. The set sorts them, so two snapshots compare equal whatever
    // order the directory is walked in.
    std::set<std::string> out;
    // The default-made iterator on the right is the end. Links to directories are not followed by
    // default, so the walk does not enter what lies behind them.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        auto rel = fs::relative(it->path(), root).string();
        // The match is on the start of the relative path, so the directory logs goes with
        // everything below it. Without this, a log file first opened between two snapshots would
        // count as a change.
        if (rel.starts_with("logs")) continue;  // the server's own log lines
        out.insert(rel);
    }
    return out;
}

// Serializes through the JSON library, so a name with a backslash or a newline arrives as valid
// JSON and reaches the server's check of names instead of failing as a malformed body. Without
// app_type the key is left out altogether, while an empty text is still sent, which is a case of
// its own.
std::string create_body(std::string_view name, std::string_view source_type,
                        std::optional<std::string_view> app_type = std::nullopt) {
    boost::json::object o{{"app_name", name}, {"source_type", source_type}};
    if (app_type) o["app_type"] = *app_type;
    return boost::json::serialize(o);
}

// Holds the server for one suite. The suites derived from this class use the same static pointer
// one after the other: GoogleTest runs the set-up and the tear-down once around each suite, so
// tests within a suite share an Orvane and two suites do not.
class CsApp : public ::testing::Test {
protected:
    static void SetUpTestSuite() { orvane_ = std::make_unique<Orvane>(); }
    // Destroys the Orvane when the suite ends instead of leaving it to the destruction of statics
    // after main.
    static void TearDownTestSuite() { orvane_.reset(); }
    // Valid between SetUpTestSuite and TearDownTestSuite; outside that span the pointer is null
    // and must not be followed.
    static Orvane& o() { return *orvane_; }

    // Returns the answer and asserts nothing, so it serves for expected refusals as well as for
    // setting up a test.
    static zeri::test::CurlResponse create(std::string_view name, std::string_view source_type,
                                           std::optional<std::string_view> app_type = std::nullopt) {
        return o().cs("POST", "/v1/cs/app", create_body(name, source_type, app_type));
    }
    // A path relative to the working directory, as read() and write() take it in these tests.
    // Direct calls to std::filesystem need o().dir() in front.
    static fs::path doc_path(std::string_view name) { return fs::path("conf") / std::string(name) / "application.json"; }

    static inline std::unique_ptr<Orvane> orvane_;
};

// ---- creation ----------------------------------------------------------------------------------

struct CreateCase {
    // Becomes part of the test's name through the generator at the end of the instantiation, so it
    // must be unique there and hold nothing but letters, digits and underscores.
    const char* name;
    std::string body;
    // The template under example/conf whose text the new document must equal, apart from the
    // stamp.
    const char* template_file;
};

// GoogleTest finds this overload by argument lookup and prints the name in its messages instead of
// the bytes of the struct.
void PrintTo(const CreateCase& c, std::ostream* os) { *os << c.name; }

// Takes its parameter through WithParamInterface because CsApp already derives from testing::Test;
// TestWithParam would bring in that base a second time.
class CsAppCreate : public CsApp, public ::testing::WithParamInterface<CreateCase> {};

TEST_P(CsAppCreate, WritesTheTemplateWithTheStampInPlace) {
    const auto& c = GetParam();
    // The two readings of the clock bracket the server's own, so the stamp need only lie between
    // them and no tolerance has to be chosen.
    auto before = local_stamp(std::time(nullptr));
    auto r = o().cs("POST", "/v1/cs/app", c.body);
    auto after = local_stamp(std::time(nullptr));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, message(200, "add new app success!"));

    // The name is read back from the body, so a case states it once. It is copied out of a parsed
    // value that is gone at the end of this statement.
    auto name = boost::json::parse(c.body).as_object().at("app_name").as_string();
    auto text = o().read(doc_path(name));
    auto stamp = boost::json::parse(text).as_object().at("created").as_string();
    // The length comes first because the comparisons below order times only if the stamps have the
    // same number of digits.
    ASSERT_EQ(stamp.size(), 14u);
    EXPECT_LE(before, std::string(stamp));
    EXPECT_LE(std::string(stamp), after);
    // Compares text with text rather than parsed values, so the spacing, the line breaks and the
    // order of keys must come over from the template as well as the data.
    EXPECT_EQ(text, replace_once(example_template(c.template_file), R"("created": "")",
                                 fmt::format(R"("created": "{}")", std::string_view(stamp))));

    // readable at once, keys in the file's order, no registry keys added
    auto info = o().cs("GET", "/v1/cs/apps/" + zeri::net::encode_segment(name));
    EXPECT_EQ(info.status, 200);
    // Parsing and serializing again drops the layout of the stored text but keeps the order of its
    // keys, since a Boost.JSON object iterates in the order of insertion. A key that was added or
    // moved in the answer therefore fails here.
    EXPECT_EQ(info.body, fmt::format(R"({{"code":200,"data":{}}})", boost::json::serialize(boost::json::parse(text))));
}

// The source word is matched without regard to case. The template follows from both words:
// RTMP_PUSH with the type vod gives Application_VOD.json, and FILE gives that same template even
// with the type live. A null app_type counts as left out, and unknown keys are passed over. Each
// case needs a name of its own, because the suite shares one server and a second creation of a
// name would answer 409.
INSTANTIATE_TEST_SUITE_P(
    Words, CsAppCreate,
    ::testing::Values(
        CreateCase{"exact_word", create_body("c_exact", "RTMP_PUSH"), "Application_RTMP_PUSH.json"},
        CreateCase{"lower_case", create_body("c_lower", "rtmp_push"), "Application_RTMP_PUSH.json"},
        CreateCase{"mixed_case_live", create_body("c_mixed", "Rtmp_Push", "live"), "Application_RTMP_PUSH.json"},
        CreateCase{"hls_word", create_body("c_hls", "hls"), "Application_HLS.json"},
        CreateCase{"srt", create_body("c_srt", "srt_listener"), "Application_SRT_LISTENER.json"},
        CreateCase{"file_word_live_type", create_body("c_file", "FILE", "live"), "Application_VOD.json"},
        CreateCase{"vod_type_wins", create_body("c_vodtype", "RTMP_PUSH", "vod"), "Application_VOD.json"},
        CreateCase{"null_app_type", R"({"app_name":"c_null","source_type":"EDGE","app_type":null})",
                   "Application_EDGE.json"},
        CreateCase{"other_keys_ignored", R"({"x":[1],"app_name":"c_extra","source_type":"gb28181"})",
                   "Application_GB28181.json"},
        // full Unicode upper-casing: long s becomes S, the "fi" ligature becomes FI
        CreateCase{"long_s", create_body("c_long_s", "rtmp_pu\u017Fh"), "Application_RTMP_PUSH.json"},
        CreateCase{"fi_ligature", create_body("c_ligature", "\uFB01le"), "Application_VOD.json"},
        CreateCase{"unicode_name", create_body("c_\u5E94\u7528", "WEBRTC"), "Application_WEBRTC.json"}),
    [](const auto& p) { return std::string(p.param.name); });

struct RefusalCase {
    const char* name;
    std::string body;
    unsigned status;
    std::string reply;  // empty: the framework's own text, not the envelope
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class CsAppCreateRefused : public CsApp, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(CsAppCreateRefused, AnswersAndTouchesNothing) {
    const auto& c = GetParam();
    // The snapshot starts above conf/, because that is where a climbing name would land: conf/
    // joined with ../outside is the directory outside next to conf/.
    auto before = tree(o().dir());
    auto r = o().cs("POST", "/v1/cs/app", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    // With no exact text to compare, the missing "code" key is what tells the framework's answer
    // from the envelope that message() builds.
    if (!c.reply.empty()) EXPECT_EQ(r.body, c.reply);
    else EXPECT_EQ(r.body.find("\"code\""), std::string::npos) << r.body;
    EXPECT_EQ(tree(o().dir()), before);
}

// The one answer to a name that cannot be used, whatever is wrong with it: empty, made of dots,
// holding a slash, a backslash or a newline, shaped like a temporary name, or too long.
const std::string kInvalidRequest = message(400, "invalid request!");

// The cases also fix the order and the form of the checks. With both words wrong, as in
// source_word_first, the source type is the one reported. A refused word is echoed as it was sent,
// not upper-cased. The app type, unlike the source type, must match in case, so VOD is refused.
// The long name is one byte over kMaxNameBytes. The last five bodies fail as JSON or by the type,
// absence or repetition of a member, so their reply is left empty here.
INSTANTIATE_TEST_SUITE_P(
    Bodies, CsAppCreateRefused,
    ::testing::Values(
        RefusalCase{"hyphen_word", create_body("r1", "RTMP-PUSH"), 400, message(400, "invalid source type : RTMP-PUSH")},
        RefusalCase{"sharp_s_word_as_sent", create_body("r2", "stra\u00DFe"), 400,
                    message(400, "invalid source type : stra\u00DFe")},
        RefusalCase{"source_word_first", create_body("r3", "rtmp", "VOD"), 400, message(400, "invalid source type : rtmp")},
        RefusalCase{"app_type_case_sensitive", create_body("r4", "hls", "VOD"), 400, message(400, "invalid app type : VOD")},
        RefusalCase{"empty_app_type", create_body("r5", "hls", ""), 400, message(400, "invalid app type : ")},
        RefusalCase{"empty_name", create_body("", "hls"), 400, kInvalidRequest},
        RefusalCase{"dot_name", create_body(".", "hls"), 400, kInvalidRequest},
        RefusalCase{"dotdot_name", create_body("..", "hls"), 400, kInvalidRequest},
        RefusalCase{"slash_name", create_body("a/b", "hls"), 400, kInvalidRequest},
        RefusalCase{"climbing_name", create_body("../outside", "hls"), 400, kInvalidRequest},
        RefusalCase{"backslash_name", create_body("a\\b", "hls"), 400, kInvalidRequest},
        RefusalCase{"control_name", create_body("a\nb", "hls"), 400, kInvalidRequest},
        RefusalCase{"temporary_name", create_body(".r.tmp.1.2", "hls"), 400, kInvalidRequest},
        RefusalCase{"long_name", create_body(std::string(zeri::util::kMaxNameBytes + 1, 'n'), "hls"), 400,
                    kInvalidRequest},
        RefusalCase{"missing_name", R"({"source_type":"hls"})", 400, ""},
        RefusalCase{"number_name", R"({"app_name":5,"source_type":"hls"})", 400, ""},
        RefusalCase{"null_source_type", R"({"app_name":"r6","source_type":null})", 400, ""},
        RefusalCase{"duplicate_key", R"({"app_name":"r7","app_name":"r8","source_type":"hls"})", 400, ""},
        RefusalCase{"not_json", "app_name=r9", 400, ""}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(CsApp, CreatingAnExistingNameAnswers409AndKeepsTheDocument) {
    ASSERT_EQ(create("dup", "RTMP_PUSH").status, 200);
    auto text = o().read(doc_path("dup"));
    // Asks for another source type than the first creation, so a server that overwrote the
    // document would leave a different text behind.
    auto r = create("dup", "hls");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, message(409, "Application is already exist!"));
    EXPECT_EQ(o().read(doc_path("dup")), text);
}

// Whatever stands at conf/<name> but a directory without a document takes the name: the files of
// conf/ itself among them.
TEST_F(CsApp, AFileInTheWayAnswers409AndStaysAsItWas) {
    o().tmp().write("conf/blocked", "mine");
    // The target does not exist, so a check that follows links would take the name for free. The
    // link itself has to count as something in the way.
    fs::create_symlink("nowhere", o().dir() / "conf/dangling");
    const auto server = o().read("conf/server.json");
    const auto hls = o().read("conf/Application_HLS.json");
    for (const char* name : {"blocked", "dangling", "server.json", "Application_HLS.json"}) {
        auto r = create(name, "hls");
        EXPECT_EQ(r.status, 409) << name;
        EXPECT_EQ(r.body, message(409, "Application is already exist!")) << name;
    }
    EXPECT_EQ(o().read("conf/blocked"), "mine");
    // Asks about the link itself; exists() would follow it to the missing target and answer false
    // although the link is still there.
    EXPECT_TRUE(fs::is_symlink(o().dir() / "conf/dangling"));
    EXPECT_EQ(o().read("conf/server.json"), server);
    EXPECT_EQ(o().read("conf/Application_HLS.json"), hls);
}

TEST_F(CsApp, ASourceWordOutsideTheTableIsRefusedEvenWhenItsTemplateFileExists) {
    // The file is named after the pattern of the installed templates, so a server that built the
    // path from the word alone would find it and create the application. The refusal shows that
    // the word is held against a fixed set first.
    o().tmp().write("conf/Application_CUSTOM.json", "{}");
    auto r = create("custom", "custom");
    EXPECT_EQ(r.body, message(400, "invalid source type : custom"));
    EXPECT_FALSE(o().exists("conf/custom"));
}

// ---- templates that are not the installed ones -------------------------------------------------

class CsAppTemplates : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        OrvaneOptions opts;
        // Puts odd templates in the place of the usual ones: one without a "created" key, one that
        // is null, one cut off in the middle and one that is an array. The tests pick among them
        // through the source type they send.
        opts.files = {
            {"conf/Application_RTSP_PUSH.json", "{\n  \"app_type\": \"live\",\n  \"source_type\": \"RTSP_PUSH\"\n}"},
            {"conf/Application_RTSP_PULL.json", "null"},
            {"conf/Application_RTMP_PULL.json", "{\"app_type\": "},
            {"conf/Application_EDGE.json", "[1, 2]"},
        };
        orvane_ = std::make_unique<Orvane>(opts);
        // Leaves the source type WEBRTC without a template, which the case named missing relies
        // on.
        fs::remove(orvane_->dir() / "conf/Application_WEBRTC.json");
    }
    static void TearDownTestSuite() { orvane_.reset(); }
    static Orvane& o() { return *orvane_; }
    static inline std::unique_ptr<Orvane> orvane_;
};

TEST_F(CsAppTemplates, CreatedIsAppendedLastWhenTheTemplateLacksIt) {
    ASSERT_EQ(o().cs("POST", "/v1/cs/app", create_body("appended", "rtsp_push")).status, 200);
    auto text = o().read("conf/appended/application.json");
    auto stamp = std::string(boost::json::parse(text).as_object().at("created").as_string());
    // The stamp cannot be known beforehand, so it is read out of the document and put into the
    // expected text. What the comparison then proves is the rest: the comma after the former last
    // member, the indent of two spaces and the place of the new key. A doubled brace is fmt's way
    // to write a single one.
    EXPECT_EQ(text, fmt::format("{{\n  \"app_type\": \"live\",\n  \"source_type\": \"RTSP_PUSH\",\n"
                                "  \"created\": \"{}\"\n}}",
                                stamp));
}

// A template that parses to null counts as an empty object, not as a fault. An array does not get
// that treatment, as the case not_an_object shows.
TEST_F(CsAppTemplates, ANullTemplateGivesADocumentOfTheStampAlone) {
    ASSERT_EQ(o().cs("POST", "/v1/cs/app", create_body("from_null", "RTSP_PULL")).status, 200);
    auto text = o().read("conf/from_null/application.json");
    auto stamp = std::string(boost::json::parse(text).as_object().at("created").as_string());
    EXPECT_EQ(text, fmt::format("{{\n  \"created\": \"{}\"\n}}", stamp));
}

struct TemplateFault {
    const char* name;
    const char* source_type;
    std::string reply;
};

void PrintTo(const TemplateFault& c, std::ostream* os) { *os << c.name; }

class CsAppTemplateFaults : public CsAppTemplates, public ::testing::WithParamInterface<TemplateFault> {};

TEST_P(CsAppTemplateFaults, AnswerWithoutLeavingADirectory) {
    const auto& c = GetParam();
    // Gives each case an application of its own, so a directory left behind by one cannot turn the
    // answer of the next into a 409.
    auto name = std::string("fault_") + c.name;
    auto r = o().cs("POST", "/v1/cs/app", create_body(name, c.source_type));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, c.reply);
    EXPECT_FALSE(o().exists("conf/" + name));
}

// Three stages can fail, and each has its own text: the file is absent, its text is not JSON, or
// it is JSON but not an object, as with the array [1, 2] for EDGE.
INSTANTIATE_TEST_SUITE_P(
    Templates, CsAppTemplateFaults,
    ::testing::Values(TemplateFault{"missing", "WEBRTC", message(500, "internal error,can not find the file")},
                      TemplateFault{"not_json", "RTMP_PULL", message(500, "internal error")},
                      TemplateFault{"not_an_object", "EDGE", message(500, "add application fail,internal error")}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- reading -----------------------------------------------------------------------------------

TEST_F(CsApp, ReadingMasksNonEmptySharedKeys) {
    ASSERT_EQ(create("secret_live", "RTMP_PUSH").status, 200);
    ASSERT_EQ(create("secret_vod", "FILE").status, 200);
    // The keys are written into the stored documents directly, because a creation request has no
    // member for them. Between them the two documents cover the security sections of ingest, of
    // playback and of the top level.
    auto live = boost::json::parse(o().read(doc_path("secret_live"))).as_object();
    live.at("ingest").at("security").as_object()["shared_key"] = "in-key";
    // An empty key has to come back empty, so that a reader can tell a key that is not set from
    // one that is hidden.
    live.at("playback").at("security").as_object()["shared_key"] = "";
    // The second member shows that masking touches the key and not its neighbours.
    live["security"] = boost::json::object{{"shared_key", "top-key"}, {"token_protect", true}};
    o().tmp().write(doc_path("secret_live"), boost::json::serialize(live));
    auto vod = boost::json::parse(o().read(doc_path("secret_vod"))).as_object();
    vod.at("security").as_object()["shared_key"] = "vod-key";
    o().tmp().write(doc_path("secret_vod"), boost::json::serialize(vod));

    auto r = o().cs("GET", "/v1/cs/apps/secret_live");
    ASSERT_EQ(r.status, 200);
    auto data = boost::json::parse(r.body).at("data");
    EXPECT_EQ(data.at("ingest").at("security").at("shared_key").as_string(), "******");
    EXPECT_EQ(data.at("playback").at("security").at("shared_key").as_string(), "");
    EXPECT_EQ(data.at("security").at("shared_key").as_string(), "******");
    EXPECT_EQ(data.at("security").at("token_protect").as_bool(), true);

    auto v = o().cs("GET", "/v1/cs/apps/secret_vod");
    EXPECT_EQ(boost::json::parse(v.body).at("data").at("security").at("shared_key").as_string(), "******");
    // Searching the whole body finds the key wherever it might appear, not just in the field
    // checked above.
    EXPECT_EQ(v.body.find("vod-key"), std::string::npos);
    // the stored keys stay as they are
    EXPECT_NE(o().read(doc_path("secret_vod")).find("vod-key"), std::string::npos);
}

TEST_F(CsApp, ReadingAnswersTheStoredDocumentWithoutRepairingIt) {
    // Holds an unknown key, an unusual order and none of the other members a template brings, so
    // anything filled in or sorted on the way out would change the body.
    o().tmp().write("conf/by_hand/application.json", R"({"z":1,"app_type":"live","a":[true,null]})");
    auto r = o().cs("GET", "/v1/cs/apps/by_hand");
    EXPECT_EQ(r.body, R"({"code":200,"data":{"z":1,"app_type":"live","a":[true,null]}})");

    // A document that does not parse, and further down a directory without a document, answer 500
    // and not 404: the name is there, but nothing can be read from it.
    o().tmp().write("conf/broken/application.json", "{");
    EXPECT_EQ(o().cs("GET", "/v1/cs/apps/broken").body, message(500, "internal error"));
    fs::create_directory(o().dir() / "conf/empty_dir");
    EXPECT_EQ(o().cs("GET", "/v1/cs/apps/empty_dir").body, message(500, "internal error"));
}

// ---- names from the path -----------------------------------------------------------------------

class CsAppPathNames : public CsApp, public ::testing::WithParamInterface<const char*> {};

TEST_P(CsAppPathNames, AnswerAsAMissingApplicationAndTouchNothing) {
    // a document one level up would be served or removed if the name were taken as a path
    o().tmp().write("application.json", R"({"app_type":"live","source_type":"RTMP_PUSH"})");
    // Taken after the document above is written, so that file belongs to the snapshot and its
    // removal would show up as a difference.
    auto before = tree(o().dir());
    // The parameter goes into the path as it stands, since it is percent-encoded already. Encoding
    // it once more would turn %2E into %252E, and the server would no longer decode it to a dot.
    auto path = fmt::format("/v1/cs/apps/{}", GetParam());
    auto get = o().cs("GET", path);
    EXPECT_EQ(get.status, 404);
    EXPECT_EQ(get.body, message(404, "Application is not exist!"));
    auto del = o().cs("DELETE", path);
    EXPECT_EQ(del.status, 404);
    EXPECT_EQ(del.body, message(404, "the app is not exist!"));
    EXPECT_EQ(tree(o().dir()), before);
}

// %2E decodes to a dot, %2F to a slash, %5C to a backslash and %00 to a zero byte. The last value
// is an ordinary name that does not exist, so the others must be answered exactly as it is.
INSTANTIATE_TEST_SUITE_P(Traversal, CsAppPathNames,
                         ::testing::Values("..", ".", "%2E%2E", "%2e%2e", "..%2F..", "%2F", "conf%2F..", "a%5Cb",
                                           "%00", "missing_app"));

TEST_F(CsApp, DecodedControlCharactersCannotForgeLogLines) {
    // %0A decodes to a newline, so the name is an x, a newline and then the forged text. Logged
    // raw, that text would begin a line of its own.
    EXPECT_EQ(o().cs("DELETE", "/v1/cs/apps/x%0Aforged-delete").status, 404);
    EXPECT_EQ(o().cs("GET", "/v1/cs/apps/x%0Aforged-info").status, 404);
    // The doubled backslash makes this search for an x, a backslash and the letter n, which is the
    // escaped form and not a newline.
    auto escaped = [](std::string_view what) {
        return o().read("logs/zeri-access.log").find(fmt::format("x\\n{}", what)) != std::string::npos;
    };
    // the warnings were written, with the newline escaped
    ASSERT_TRUE(zeri::test::eventually([&] { return escaped("forged-delete") && escaped("forged-info"); }));
    // Has meaning only after the wait above: before the warnings are written, the text would be
    // absent in any case.
    EXPECT_EQ(o().read("logs/zeri-access.log").find("\nforged"), std::string::npos);
}

TEST_F(CsApp, NamesAreAddressedPercentEncodedAsClientsSendThem) {
    // The characters have a meaning in a URL: a percent sign opens an escape, a question mark a
    // query and a hash a fragment, and form decoding turns a plus into a space. If the name were
    // not restored exactly, the lookup or the removal below would miss it.
    for (std::string_view name : {"has space", "50%off", "a+b", "q?x#y"}) {
        ASSERT_EQ(create(name, "hls").status, 200) << name;
        auto path = "/v1/cs/apps/" + zeri::net::encode_segment(name);
        EXPECT_EQ(o().cs("GET", path).status, 200) << name;
        EXPECT_EQ(o().cs("DELETE", path).body, message(200, "delete app success!")) << name;
        EXPECT_FALSE(o().exists(fs::path("conf") / std::string(name))) << name;
    }
}

// ---- deleting ----------------------------------------------------------------------------------

TEST_F(CsApp, DeleteRemovesEverythingBelowAndTheNameCanBeCreatedAgain) {
    ASSERT_EQ(create("gone", "RTMP_PULL").status, 200);
    // These files lie in subdirectories, so the removal has to go down the tree and not just take
    // application.json away.
    o().tmp().write("conf/gone/source/s1.stream", "{}");
    o().tmp().write("conf/gone/forward/f1.target", "{}");
    auto r = o().cs("DELETE", "/v1/cs/apps/gone");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, message(200, "delete app success!"));
    EXPECT_FALSE(o().exists("conf/gone"));
    EXPECT_EQ(o().cs("GET", "/v1/cs/apps/gone").status, 404);
    EXPECT_EQ(o().cs("DELETE", "/v1/cs/apps/gone").body, message(404, "the app is not exist!"));

    // the removal and the reload queued for one name run in order; the files are what a reader sees
    auto again = create("gone", "RTMP_PUSH");
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(boost::json::parse(o().read(doc_path("gone"))).at("source_type").as_string(), "RTMP_PUSH");
    // The new application must not inherit the sources of the one that had its name before.
    EXPECT_FALSE(o().exists("conf/gone/source"));
}

TEST_F(CsApp, RapidDeleteAndCreateOfOneNameEndWithTheLastRequest) {
    // Even rounds create EDGE and odd ones HLS, and the creation after the loop uses a third type,
    // so a leftover of an earlier round can be told from the last request. The asserted statuses
    // matter too: a deletion that answered before the name was free would make the next creation
    // fail with 409.
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(create("churn", i % 2 ? "HLS" : "EDGE").status, 200);
        ASSERT_EQ(o().cs("DELETE", "/v1/cs/apps/churn").status, 200);
    }
    ASSERT_EQ(create("churn", "SRT_LISTENER").status, 200);
    EXPECT_EQ(boost::json::parse(o().read(doc_path("churn"))).at("source_type").as_string(), "SRT_LISTENER");
}

// Reading such a directory answers 500, yet it can be deleted, so what holds no document can still
// be cleared through the routes.
TEST_F(CsApp, DeleteOfADirectoryWithoutDocumentSucceeds) {
    fs::create_directories(o().dir() / "conf/hollow");
    EXPECT_EQ(o().cs("DELETE", "/v1/cs/apps/hollow").body, message(200, "delete app success!"));
    EXPECT_FALSE(o().exists("conf/hollow"));
}

// What a killed run may leave, a directory without application.json, is no application: a
// creation replaces it whole.
TEST_F(CsApp, ACreationReplacesADirectoryWithoutDocument) {
    // The old source is there to be lost: a creation that merely added application.json to the
    // directory would leave it in place.
    o().tmp().write("conf/hollow2/source/old.stream", R"({"url":"rtmp://old"})");
    EXPECT_EQ(o().cs("GET", "/v1/cs/apps/hollow2").body, message(500, "internal error"));
    auto r = create("hollow2", "RTMP_PULL");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(boost::json::parse(o().read(doc_path("hollow2"))).at("source_type").as_string(), "RTMP_PULL");
    EXPECT_FALSE(o().exists("conf/hollow2/source"));
    EXPECT_EQ(o().cs("GET", "/v1/cs/apps/hollow2").status, 200);
}

TEST_F(CsApp, DeleteRemovesLinksButNotWhatTheyPointTo) {
    o().tmp().write("outside/keep.txt", "precious");
    o().tmp().write("outside/app/application.json", "{}");
    ASSERT_EQ(create("linked", "HLS").status, 200);
    fs::create_directory_symlink(o().dir() / "outside", o().dir() / "conf/linked/escape");
    fs::create_symlink(o().dir() / "outside/keep.txt", o().dir() / "conf/linked/file_link");
    // the application directory itself as a link
    fs::create_directory_symlink(o().dir() / "outside/app", o().dir() / "conf/via_link");

    EXPECT_EQ(o().cs("DELETE", "/v1/cs/apps/linked").status, 200);
    EXPECT_EQ(o().cs("DELETE", "/v1/cs/apps/via_link").status, 200);

    EXPECT_FALSE(o().exists("conf/linked"));
    // Looks at the link itself. exists() would follow it to outside/app, which has to be there
    // still.
    EXPECT_FALSE(fs::is_symlink(o().dir() / "conf/via_link"));
    EXPECT_EQ(o().read("outside/keep.txt"), "precious");
    EXPECT_EQ(o().read("outside/app/application.json"), "{}");
}

// ---- listing -----------------------------------------------------------------------------------

class CsAppList : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto doc = [](std::string_view fields) { return fmt::format("{{{}}}", fields); };
        OrvaneOptions opts;
        // The live listing leaves out the documents whose app_type is missing or in another case,
        // those whose source_type is missing or a number, the two that are broken or an array, and
        // the directory that holds another file instead of a document. A stamp that is missing or
        // a number does not exclude a document; it is listed with an empty stamp.
        opts.files = {
            {"conf/late/application.json", doc(R"("app_type":"live","source_type":"RTMP_PUSH","created":"20240102000000")")},
            {"conf/early/application.json", doc(R"("created":"20230102000000","source_type":"HLS_PULL","app_type":"live")")},
            {"conf/no_stamp/application.json", doc(R"("app_type":"live","source_type":"EDGE")")},
            {"conf/number_stamp/application.json", doc(R"("app_type":"live","source_type":"EDGE","created":20200101000000)")},
            {"conf/long_year/application.json", doc(R"("app_type":"live","source_type":"EDGE","created":"202401020000001")")},
            {"conf/same_a/application.json", doc(R"("app_type":"live","source_type":"WEBRTC","created":"20230505050505")")},
            {"conf/same_b/application.json", doc(R"("app_type":"live","source_type":"WEBRTC","created":"20230505050505")")},
            {"conf/same_c/application.json", doc(R"("app_type":"live","source_type":"WEBRTC","created":"20230505050505")")},
            {"conf/no_type/application.json", doc(R"("source_type":"EDGE","created":"20230101000000")")},
            {"conf/upper_type/application.json", doc(R"("app_type":"LIVE","source_type":"EDGE")")},
            {"conf/number_source/application.json", doc(R"("app_type":"live","source_type":1)")},
            {"conf/no_source/application.json", doc(R"("app_type":"live")")},
            {"conf/broken/application.json", "{\"app_type\":\"live\","},
            {"conf/array_doc/application.json", "[\"live\"]"},
            {"conf/hollow/other.json", "{}"},
            {"conf/vod_one/application.json", doc(R"("app_type":"vod","source_type":"FILE","created":"20220101000000")")},
        };
        orvane_ = std::make_unique<Orvane>(opts);
    }
    static void TearDownTestSuite() { orvane_.reset(); }
    static Orvane& o() { return *orvane_; }
    static inline std::unique_ptr<Orvane> orvane_;

    // The listing order of the three equal stamps is the directory's own.
    static std::vector<std::string> listing_order(std::initializer_list<std::string_view> names) {
        std::vector<std::string> out;
        // Walks conf/ itself and picks out the wanted names as they come, so the order of the
        // argument has no effect on the result.
        for (const auto& e : fs::directory_iterator(o().dir() / "conf")) {
            auto n = e.path().filename().string();
            for (auto want : names)
                if (n == want) out.push_back(n);
        }
        return out;
    }
};

// Builds one entry of the list with its keys in the fixed order the server uses, since the tests
// compare the list as text.
std::string item(std::string_view name, std::string_view type, std::string_view source, std::string_view created) {
    return fmt::format(R"({{"name":"{}","app_type":"{}","source_type":"{}","created":"{}"}})", name, type, source,
                       created);
}

TEST_F(CsAppList, LiveIsTheDefaultSortedByStampBytes) {
    // The first two entries only hold their places; they are overwritten below once the order of
    // the directory is known.
    std::vector<std::string> items = {item("no_stamp", "live", "EDGE", ""), item("number_stamp", "live", "EDGE", ""),
                                      item("early", "live", "HLS_PULL", "20230102000000")};
    for (const auto& n : listing_order({"same_a", "same_b", "same_c"}))
        items.push_back(item(n, "live", "WEBRTC", "20230505050505"));
    items.push_back(item("late", "live", "RTMP_PUSH", "20240102000000"));
    // The stamp of long_year is that of late with one more digit. Compared as bytes, the shorter
    // one is a prefix of the longer and so comes first.
    items.push_back(item("long_year", "live", "EDGE", "202401020000001"));
    // the two empty stamps keep the directory's order too
    auto empties = listing_order({"no_stamp", "number_stamp"});
    items[0] = item(empties[0], "live", "EDGE", "");
    items[1] = item(empties[1], "live", "EDGE", "");

    auto expected = fmt::format(R"({{"code":200,"list":[{}]}})", fmt::join(items, ","));
    // Without a type, with the type live, and with an unknown parameter in front, the answer must
    // be the same to the byte.
    for (auto path : {"/v1/cs/apps", "/v1/cs/apps?type=live", "/v1/cs/apps?other=1&type=live"}) {
        auto r = o().cs("GET", path);
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.body, expected) << path;
    }
}

TEST_F(CsAppList, VodListsOnlyVodDocuments) {
    auto r = o().cs("GET", "/v1/cs/apps?type=vod");
    EXPECT_EQ(r.body, fmt::format(R"({{"code":200,"list":[{}]}})", item("vod_one", "vod", "FILE", "20220101000000")));
}

TEST_F(CsAppList, UnsupportedOrRepeatedTypesAreRefused) {
    // The value is matched exactly, so another case, an empty value and an unknown word all answer
    // 404. An empty value is not the same as leaving the parameter out, which means live.
    for (auto path : {"/v1/cs/apps?type=VOD", "/v1/cs/apps?type=Live", "/v1/cs/apps?type=", "/v1/cs/apps?type=all"}) {
        auto r = o().cs("GET", path);
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_EQ(r.body, message(404, "the app type is not supported")) << path;
    }
    // A repeated parameter is refused with 400 and without the envelope, unlike a value that is
    // merely not supported.
    auto twice = o().cs("GET", "/v1/cs/apps?type=live&type=vod");
    EXPECT_EQ(twice.status, 400);
    EXPECT_EQ(twice.body.find("\"code\""), std::string::npos) << twice.body;
}

TEST_F(CsAppList, ACreatedApplicationIsListedAtOnceAndGoneAfterDelete) {
    ASSERT_EQ(o().cs("POST", "/v1/cs/app", create_body("fresh", "rtmp_push")).status, 200);
    auto listed = o().cs("GET", "/v1/cs/apps").body;
    auto list = boost::json::parse(listed).at("list").as_array();
    ASSERT_FALSE(list.empty());
    // the newest stamp sorts last
    EXPECT_EQ(list.back().at("name").as_string(), "fresh");
    EXPECT_EQ(list.back().at("source_type").as_string(), "RTMP_PUSH");
    ASSERT_EQ(o().cs("DELETE", "/v1/cs/apps/fresh").status, 200);
    // The quotes in the search keep it to the whole name, so a longer name that contains the word
    // would not match.
    EXPECT_EQ(o().cs("GET", "/v1/cs/apps").body.find("\"fresh\""), std::string::npos);
}

}  // namespace
