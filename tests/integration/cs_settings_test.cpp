// The configuration server's six application settings, driven over HTTP against the real binary.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/curl.h"
#include "support/orvane_fixture.h"

namespace {

using zeri::test::Orvane;

// A stored document as a hand-written file would hold it (not in the pretty form, so any rewrite shows).
constexpr std::string_view kHead = R"({"app_type":"live","source_type":"RTMP_PUSH","created":"20240102030405")";
// Holds the same three members as kHead in the two-space layout a save writes. It stops after a
// comma and newline, so a section text plus "\n}" completes it. kHead has no closing brace either,
// so tests append "}" or a further member.
constexpr std::string_view kPrettyHead =
    "{\n  \"app_type\": \"live\",\n  \"source_type\": \"RTMP_PUSH\",\n  \"created\": \"20240102030405\",\n";

// One row of strings drives a route through the whole parameterized suite: what to send, the reply
// to expect and the bytes to find on disk. Name and section differ for input, which stores under
// "ingest", so URLs and log texts use name while document lookups use section.
struct Route {
    const char* name;     // path word
    const char* section;  // key in application.json
    const char* body;     // a valid save body
    const char* saved;    // success text
    const char* fallback;  // what a read of an absent section answers
    // Indented by two spaces with no trailing comma or newline, so it can follow kPrettyHead or
    // stand directly after an opening brace. It carries the key order a save produces, which need
    // not be that of the body: record sends path first but stores enable first.
    const char* written;  // the section the body leaves in a document without it, pretty
    // Covers missing fields, wrong types, a repeated key and numbers out of range or form. For
    // instance 4294967296 is 2^32, one more than an unsigned 32-bit integer holds, and 4000.0 is
    // refused where an integer is wanted although its value is whole.
    std::vector<const char*> refused;  // bodies the framework refuses with 400
    // Positions follow the record's fields, not the stored layout. Fields that input's object body
    // leaves out stand here as null. Transcode mixes the forms, giving video as a nested array and
    // audio as an object.
    const char* array;    // the valid body written as the array of its values in field order
    // Rows that leave this false expect the save to answer 500 and the null document to stay as it
    // was.
    bool null_root_saved = false;  // a document that is null alone is saved as the section alone
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of Route.
// Without it a failure would print the parameter as raw bytes instead of the route's name.
void PrintTo(const Route& r, std::ostream* os) { *os << r.name; }

// A new row needs a unique name, since application names and test names are built from it, and its
// own section, since the concurrency test saves the rows into one document. Its body must also be
// accepted for source type RTMP_PUSH, the one kHead stores.
const Route kRoutes[] = {
    {"input", "ingest", R"({"gop":true,"stream_timeout":3000})", "save input setting success!", "null",
     "  \"ingest\": {\n    \"gop\": true,\n    \"stream_timeout\": 3000\n  }",
     {R"({"stream_timeout":3000})", R"({"gop":true})", R"({"gop":"true","stream_timeout":1})",
      R"({"gop":true,"stream_timeout":4294967296})", R"({"gop":true,"stream_timeout":-1})",
      R"({"gop":true,"stream_timeout":1,"origin_port":1.5})", R"({"gop":true,"gop":true,"stream_timeout":1})",
      R"([true])", "not json"},
     "[true,3000,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null]"},
    {"playback", "playback",
     R"({"cdn_origin":true,"cross_domain":false,"token_protect":true,"fmp4_merge":true,"max_segment_duration":4000,
        "shared_key":"k","white_ip_list":"1.2.3.4","black_ip_list":"","callback_url":"http://cb",
        "protocol_rtmp":false,"protocol_rtsp":true,"protocol_flv":true,"protocol_hls":false,"protocol_webrtc":false})",
     "save playback setting!", "null",
     "  \"playback\": {\n"
     "    \"http\": {\n      \"cdn_origin\": true,\n      \"cross_domain\": false\n    },\n"
     "    \"security\": {\n      \"token_protect\": true,\n      \"white_ip_list\": \"1.2.3.4\",\n"
     "      \"black_ip_list\": \"\",\n      \"shared_key\": \"k\",\n      \"callback_url\": \"http://cb\"\n    },\n"
     "    \"hls\": {\n      \"enable\": false,\n      \"max_segment_duration\": 4000,\n      \"fmp4_merge\": true\n    },\n"
     "    \"flv\": {\n      \"enable\": true\n    },\n"
     "    \"rtmp\": {\n      \"enable\": false\n    },\n"
     "    \"rtsp\": {\n      \"enable\": true\n    },\n"
     "    \"webrtc\": {\n      \"enable\": false\n    }\n  }",
     {R"({"cdn_origin":true})",
      R"({"cdn_origin":true,"cross_domain":false,"token_protect":true,"fmp4_merge":true,"max_segment_duration":4000,
        "shared_key":null,"white_ip_list":"","black_ip_list":"","callback_url":"",
        "protocol_rtmp":false,"protocol_rtsp":true,"protocol_flv":true,"protocol_hls":false,"protocol_webrtc":false})",
      R"({"cdn_origin":true,"cross_domain":false,"token_protect":true,"fmp4_merge":true,"max_segment_duration":4000.0,
        "shared_key":"","white_ip_list":"","black_ip_list":"","callback_url":"",
        "protocol_rtmp":false,"protocol_rtsp":true,"protocol_flv":true,"protocol_hls":false,"protocol_webrtc":false})"},
     R"([true,false,true,true,4000,"k","1.2.3.4","","http://cb",false,true,true,false,false])", true},
    {"record", "record", R"({"path":"/r","enable":true,"fmp4":false,"max_segment_duration":6000,"max_days":3})",
     "save record setting!", R"({"enable":false,"fmp4":false,"path":"","max_segment_duration":10000,"max_days":7})",
     "  \"record\": {\n    \"enable\": true,\n    \"fmp4\": false,\n    \"path\": \"/r\",\n"
     "    \"max_segment_duration\": 6000,\n    \"max_days\": 3\n  }",
     {R"({"path":"/r","enable":true,"max_segment_duration":6000,"max_days":3})",
      R"({"path":"/r","enable":1,"fmp4":false,"max_segment_duration":6000,"max_days":3})",
      R"({"path":"/r","enable":true,"fmp4":false,"max_segment_duration":6000,"max_days":4294967296})",
      R"({"path":"/r","enable":true,"fmp4":false,"max_segment_duration":6000,"max_days":7.0})"},
     R"(["/r",true,false,6000,3])"},
    {"nvr", "nvr", R"({"enable":true,"time_window":600})", "save nvr setting!",
     R"({"enable":false,"time_window":7200})",
     "  \"nvr\": {\n    \"enable\": true,\n    \"time_window\": 600\n  }",
     {R"({"time_window":600})", R"({"enable":"true","time_window":600})", R"({"enable":true,"time_window":7200.5})",
      R"({"enable":true,"time_window":-1})"},
     "[true,600]"},
    {"transcode", "transcode", R"({"enable":true,"video":{"codec":"pass"},"audio":{"codec":"mp3"}})",
     "save transcode setting!", R"({"enable":false,"audio":{"codec":"aac"},"video":{"codec":"h264"}})",
     "  \"transcode\": {\n    \"enable\": true,\n    \"audio\": {\n      \"codec\": \"mp3\"\n    },\n"
     "    \"video\": {\n      \"codec\": \"pass\"\n    }\n  }",
     {R"({"enable":true,"audio":{"codec":"aac"}})", R"({"enable":true,"video":{"codec":"h264"},"audio":{}})",
      R"({"enable":true,"video":{"codec":"h264"},"audio":"aac"})"},
     R"([true,["pass"],{"codec":"mp3"}])", true},
    {"snapshot", "snapshot",
     R"({"enable":true,"path":"/s","strategy":"timestamp","max_segment_duration":1000,"max_storage_minute_time":0})",
     "save snapshot setting!",
     R"({"enable":false,"path":"","strategy":"Timestamp","max_segment_duration":5000,"max_storage_minute_time":30})",
     "  \"snapshot\": {\n    \"enable\": true,\n    \"path\": \"/s\",\n    \"strategy\": \"timestamp\",\n"
     "    \"max_segment_duration\": 1000,\n    \"max_storage_minute_time\": 0\n  }",
     {R"({"enable":true,"path":"/s","max_segment_duration":1000,"max_storage_minute_time":0})",
      R"({"enable":true,"path":"/s","strategy":"Replace","max_segment_duration":1000,"max_storage_minute_time":1.5})"},
     R"([true,"/s","timestamp",1000,0])", true},
};

// The tests for all routes share one server with its files and log, so what one test leaves behind
// is visible to the next. They stay apart by using application names made from a word for the case
// and the route's name.
class CsSettings : public ::testing::TestWithParam<Route> {
protected:
    // googletest calls this once before the first test of the suite, not once per route, so the
    // server is not restarted between parameters.
    static void SetUpTestSuite() { orvane_ = std::make_unique<Orvane>(); }
    // Destroys the server when the suite ends instead of leaving it to static destruction at
    // program exit, so it is gone before another suite creates its own.
    static void TearDownTestSuite() { orvane_.reset(); }

    // Valid only between SetUpTestSuite and TearDownTestSuite, because outside them the pointer is
    // empty.
    static Orvane& o() { return *orvane_; }
    // One application name per case and route.
    static std::string app(std::string_view what) { return fmt::format("{}-{}", what, GetParam().name); }
    // The name goes in without escaping, which lets a test pass an already encoded one such as
    // %2E%2E. For the nvr route, "save-nvr" gives /v1/cs/apps/save-nvr/nvr/setting.
    static std::string url(std::string_view app_name) {
        return fmt::format("/v1/cs/apps/{}/{}/setting", app_name, GetParam().name);
    }
    // The path is relative, and the same string serves for writing through tmp() and for reading
    // back through the fixture. A name containing a slash yields a nested directory.
    static std::string doc_path(std::string_view app_name) { return fmt::format("conf/{}/application.json", app_name); }
    static void put(std::string_view app_name, std::string_view text) { o().tmp().write(doc_path(app_name), text); }
    // Checks repeatedly through eventually, since a log line may reach the file later than the
    // HTTP reply reaches the test. It searches the log of the whole suite, so the line passed in
    // should name the route, and the application where the text has one, or another test's entry
    // could match.
    static bool logged(const std::string& line) {
        return zeri::test::eventually([&] { return o().read("logs/zeri-access.log").find(line) != std::string::npos; });
    }
    // Builds the exact bytes of a reply without data, code first. The doubled braces are fmt
    // escapes for literal ones, and text is inserted unescaped, so it must not contain quotes or
    // backslashes. Example: {"code":404,"message":"Application is not exist!"}.
    static std::string message(unsigned code, std::string_view text) {
        return fmt::format(R"({{"code":{},"message":"{}"}})", code, text);
    }

    // Static because googletest creates a new fixture object for each test while the server has to
    // outlive them.
    static inline std::unique_ptr<Orvane> orvane_;
};

// An absent section and one stored as null must be indistinguishable to a reader. For input and
// playback the answer is null itself; the other routes answer a full object of defaults.
TEST_P(CsSettings, ReadOfAnAbsentOrNullSectionAnswersTheDefaultAndWritesNothing) {
    const auto& r = GetParam();
    for (const std::string& doc : {std::string(kHead) + "}", fmt::format(R"({},"{}":null}})", kHead, r.section)}) {
        const auto name = app("absent");
        put(name, doc);
        auto res = o().cs("GET", url(name));
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(res.header("content-type").value_or(""), "application/json");
        EXPECT_EQ(res.body, fmt::format(R"({{"code":200,"data":{}}})", r.fallback));
        EXPECT_EQ(o().read(doc_path(name)), doc);
    }
}

// The section holds a key no route knows, lacks most of the known ones and is not in alphabetical
// order. Comparing the reply as text shows that a read neither filters, sorts nor fills in
// defaults.
TEST_P(CsSettings, ReadAnswersAStoredSectionAsItIs) {
    const auto name = app("stored");
    // fmt turns the four closing braces into two, one for the section and one for the root.
    put(name, fmt::format(R"({},"{}":{{"zeta":1,"enable":true,"alpha":[]}}}})", kHead, GetParam().section));
    auto res = o().cs("GET", url(name));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, R"({"code":200,"data":{"zeta":1,"enable":true,"alpha":[]}})");
}

TEST_P(CsSettings, SaveAppendsTheSectionAndWritesThePrettyDocument) {
    const auto& r = GetParam();
    const auto name = app("save");
    put(name, std::string(kHead) + "}");
    auto res = o().cs("POST", url(name), r.body);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, message(200, r.saved));
    // The file ends right after the closing brace, without a newline, and the comparison is by
    // bytes, so indentation and key order are part of what is pinned.
    const auto expected = std::string(kPrettyHead) + r.written + "\n}";
    EXPECT_EQ(o().read(doc_path(name)), expected);

    // a read right after the save already sees it
    auto back = o().cs("GET", url(name));
    EXPECT_EQ(back.status, 200);
    auto want = boost::json::parse(expected).at(r.section);
    // Of the sections written here only playback has a "security" object, so for the other routes
    // key stays null and the stored section is expected back unchanged. For playback the file
    // holds "k" while the read shows the mask.
    if (auto* key = want.as_object().contains("security") ? want.at("security").as_object().if_contains("shared_key")
                                                          : nullptr)
        *key = "******";  // the stream-token key never leaves in clear
    // Boost.JSON compares objects without regard to key order, which is enough here because the
    // file comparison above already fixed the order.
    EXPECT_EQ(boost::json::parse(back.body).at("data"), want) << back.body;

    // saving the same again rewrites to the same bytes
    EXPECT_EQ(o().cs("POST", url(name), r.body).status, 200);
    // The first save had to add the section, while this one finds it present and edits it. Both
    // ways must end in the same layout.
    EXPECT_EQ(o().read(doc_path(name)), expected);
}

TEST_P(CsSettings, SaveKeepsKeysInPlaceAndTheRestOfTheDocument) {
    const auto& r = GetParam();
    const auto name = app("inplace");
    // a section whose keys are all there, in another order, with keys of its own
    auto full = boost::json::parse(std::string(kPrettyHead) + r.written + "\n}").as_object();
    // Serves as the table of values each key should have after the save.
    auto& section = full[r.section].as_object();
    boost::json::object reordered{{"own", "kept"}};
    // Keys go in backwards and with null values, so a correct value afterwards can only come from
    // the save. For nvr the section becomes own, time_window, enable. Nested members such as
    // playback's "http" are null too and have to be replaced by objects.
    for (auto it = section.rbegin(); it != section.rend(); ++it) reordered[it->key()] = nullptr;
    // source_type has to be present because saving input depends on it. Placing it after the
    // section, with unrelated members at both ends, exposes any save that moves the section or
    // rebuilds the root in an order of its own.
    boost::json::object doc{{"first", 1}, {r.section, reordered}, {"source_type", "RTMP_PUSH"}, {"last", {1, 2}}};
    put(name, boost::json::serialize(doc));

    // Asserts instead of expecting, since the checks below mean nothing if the document was not
    // saved.
    ASSERT_EQ(o().cs("POST", url(name), r.body).status, 200);
    auto stored = boost::json::parse(o().read(doc_path(name))).as_object();
    std::vector<std::string> keys, want{"first", r.section, "source_type", "last"};
    for (const auto& kv : stored) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, want);
    EXPECT_EQ(stored["last"], (boost::json::array{1, 2}));
    auto& saved = stored[r.section].as_object();
    // Must stop the test on a mismatch, because the loop below advances an iterator over saved
    // once per key of reordered and would run past the end if saved were shorter.
    ASSERT_EQ(saved.size(), reordered.size());
    auto it = saved.begin();
    for (const auto& kv : reordered) {
        EXPECT_EQ(it->key(), kv.key());
        // The foreign key keeps its value and the known ones take those of the body.
        EXPECT_EQ(it->value(), kv.key() == "own" ? boost::json::value("kept") : section.at(kv.key()));
        ++it;
    }
}

TEST_P(CsSettings, MissingApplicationsAndBadNamesAnswer404) {
    const auto& r = GetParam();
    const auto ghost = app("ghost");
    auto get = o().cs("GET", url(ghost));
    EXPECT_EQ(get.status, 404);
    EXPECT_EQ(get.body, message(404, "Application is not exist!"));
    EXPECT_TRUE(logged(fmt::format(" - WARN - zeri::cs::app::get_{}_setting - prepare to get setting of an application : {} , "
                                   "but it isn't exist at all!",
                                   r.name, ghost)));
    // The body has to be a valid one here: a refused body answers 400 even for a missing
    // application, so it would never reach this 404.
    auto save = o().cs("POST", url(ghost), r.body);
    EXPECT_EQ(save.status, 404);
    EXPECT_EQ(save.body, message(404, "Application is not exist!"));
    EXPECT_TRUE(logged(fmt::format(" - WARN - zeri::cs::app::save_{}_setting - prepare to save setting for an application : {} "
                                   ", but it isn't exist at all!",
                                   r.name, ghost)));
    // A save to an unknown application must not create its directory.
    EXPECT_FALSE(o().exists("conf/" + ghost));

    // names that would leave conf/ reach no file, even where one is waiting there
    const auto outer = app("outer");
    // Puts a real document one level deeper, so that a name whose %2F is decoded into a slash
    // would find a file instead of failing by accident.
    put(outer + "/inner", std::string(kHead) + "}");
    // The bait for "..", since conf/../application.json resolves to this file.
    o().tmp().write("application.json", std::string(kHead) + "}");
    for (const auto& bad : {std::string(".."), std::string("%2E%2E"), outer + "%2Finner", std::string("%2F..")}) {
        EXPECT_EQ(o().cs("GET", url(bad)).status, 404) << bad;
        auto res = o().cs("POST", url(bad), r.body);
        EXPECT_EQ(res.status, 404) << bad;
        EXPECT_EQ(res.body, message(404, "Application is not exist!"));
    }
    // The POST requests carried valid bodies, so a name that got through would have shown as a
    // rewritten file here, not just as a wrong status.
    EXPECT_EQ(o().read("application.json"), std::string(kHead) + "}");
    EXPECT_EQ(o().read(doc_path(outer + "/inner")), std::string(kHead) + "}");
}

TEST_P(CsSettings, UnusableDocumentsAnswer500AndStayUntouched) {
    const auto& r = GetParam();
    const auto broken = app("broken");
    // The text breaks off after a comma, so it does not parse as JSON. The closing parenthesis
    // belongs to the raw string literal.
    put(broken, R"({"app_type": "live",)");
    for (const char* method : {"GET", "POST"}) {
        // A GET is sent without a body, a POST with a valid one so that the failure comes from the
        // document and not from the request.
        auto res = o().cs(method, url(broken), std::string(method) == "POST" ? std::optional<std::string>(r.body)
                                                                              : std::nullopt);
        EXPECT_EQ(res.status, 500) << method;
        EXPECT_EQ(res.body, message(500, "internal error"));
    }
    EXPECT_TRUE(logged(fmt::format(" - ERROR - zeri::cs::app::save_{}_setting - meet error when parse app config file : ",
                                   r.name)));
    EXPECT_EQ(o().read(doc_path(broken)), R"({"app_type": "live",)");

    // the directory alone is an application, but one without a document
    const auto empty = app("nodoc");
    // Writing a neighbouring file creates the application's directory but no application.json.
    // This separates the 500 here from the 404 given when the directory itself is missing.
    o().tmp().write("conf/" + empty + "/keep", "");
    EXPECT_EQ(o().cs("GET", url(empty)).body, message(500, "internal error"));
    EXPECT_EQ(o().cs("POST", url(empty), r.body).body, message(500, "internal error"));
    // The failed save must not leave a new document behind.
    EXPECT_FALSE(o().exists(doc_path(empty)));

    // a section that is neither object nor null cannot be edited
    const auto odd = app("odd");
    // For nvr this ends in "nvr":"text". The document itself parses, so the refusal comes from the
    // type of the section.
    const auto text = fmt::format(R"({},"{}":"text"}})", kHead, r.section);
    put(odd, text);
    EXPECT_EQ(o().cs("POST", url(odd), r.body).body, message(500, "internal error"));
    EXPECT_EQ(o().read(doc_path(odd)), text);
}

// A root that is no object holds no section: reads answer what they answer for an absent one.
// Saves that take a null root make it the section alone; any other root refuses the save.
TEST_P(CsSettings, DocumentsThatAreNotObjects) {
    const auto& r = GetParam();
    // Each text is valid JSON, which is why a read answers 200 here, unlike the document that
    // cannot be parsed.
    for (const std::string doc : {"null", "[1,{}]", "\"text\""}) {
        SCOPED_TRACE(doc);
        const auto name = app("root");
        put(name, doc);
        auto get = o().cs("GET", url(name));
        EXPECT_EQ(get.status, 200);
        EXPECT_EQ(get.body, fmt::format(R"({{"code":200,"data":{}}})", r.fallback));
        auto save = o().cs("POST", url(name), r.body);
        if (doc == "null" && r.null_root_saved) {
            EXPECT_EQ(save.body, message(200, r.saved));
            // The result has no head, only braces around the section, because a null root offers
            // no other members to keep.
            EXPECT_EQ(o().read(doc_path(name)), fmt::format("{{\n{}\n}}", r.written));
        } else {
            EXPECT_EQ(save.body, message(500, "internal error"));
            EXPECT_EQ(o().read(doc_path(name)), doc);
        }
    }
    // Saving input looks for source_type first, and a root that is not an object has none, so that
    // route logs this warning.
    if (std::string_view(r.name) == "input") {
        EXPECT_TRUE(logged(" - WARN - zeri::cs::app::save_input_setting - can not get the parameter for source_type"));
    }
}

TEST_P(CsSettings, BodiesThatAreNotTheRecordAreRefusedBeforeAnythingElse) {
    const auto& r = GetParam();
    const auto name = app("refused");
    const auto doc = std::string(kHead) + "}";
    put(name, doc);
    for (const auto* body : r.refused) {
        // The second application does not exist. Answering 400 for it and not 404 shows that the
        // body is checked before the application is looked up.
        for (const auto& target : {name, app("nowhere")}) {
            auto res = o().cs("POST", url(target), body);
            EXPECT_EQ(res.status, 400) << target << " " << body;
            // The server's own errors carry a "code" member, so its absence shows that the refusal
            // was made by the framework, before a handler built a reply.
            EXPECT_EQ(res.body.find("\"code\""), std::string::npos) << res.body;
        }
    }
    // the record's own type decides, not the content type's name alone
    zeri::test::CurlRequest plain{.method = "POST", .url = o().config_url(url(name)), .headers = {"Content-Type: text/plain"},
                                  .body = r.body};
    // The body is valid for the route, so only the text/plain header can be the cause of the
    // refusal.
    EXPECT_EQ(zeri::test::curl_perform(plain).status, 400);
    // The padding alone is 2 MiB and the JSON around it adds 10 bytes, 2097162 in total. The body
    // is also no valid record, yet the answer is 413 and not 400, so size is judged before
    // content.
    auto huge = fmt::format(R"({{"pad":"{}"}})", std::string(2'097'152, 'x'));
    EXPECT_EQ(o().cs("POST", url(name), huge).status, 413);
    EXPECT_EQ(o().read(doc_path(name)), doc);
}

// The result must match the object form byte for byte, so array positions have to map to fields
// and not to the stored order. Record's ["/r",true,false,6000,3] still puts enable first in the
// file.
TEST_P(CsSettings, TheArrayFormIsReadLikeTheObject) {
    const auto& r = GetParam();
    const auto name = app("array");
    put(name, std::string(kHead) + "}");
    auto res = o().cs("POST", url(name), r.array);
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(o().read(doc_path(name)), std::string(kPrettyHead) + r.written + "\n}");
}

// Names each instance after its route, such as nvr, instead of by index. googletest requires these
// names to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Routes, CsSettings, ::testing::ValuesIn(kRoutes),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- input per source_type, secrets, concurrency ---------------------------------------------------------

class CsSettingsApp : public ::testing::Test {
protected:
    // This suite runs a server of its own, shared by its tests, which therefore use distinct
    // application names written out in full.
    static void SetUpTestSuite() { orvane_ = std::make_unique<Orvane>(); }
    static void TearDownTestSuite() { orvane_.reset(); }
    static Orvane& o() { return *orvane_; }
    static inline std::unique_ptr<Orvane> orvane_;
};

// The stored source type decides which fields of the body reach the file and where they go. Fields
// that do not apply are dropped without an error: GB28181 keeps gop and white_ip_list, but not
// stream_timeout, token_protect or shared_key.
TEST_F(CsSettingsApp, InputSaveFollowsTheStoredSourceType) {
    struct Case {
        // The starting sections vary what a save has to merge into: none at all, a null origin
        // that must become an object, a connection whose max_retries must survive, and an empty
        // security that must stay empty.
        const char* app;
        const char* doc;
        // Fields may be stored under other names or not at all. ondemand true turns "static" to
        // false, origin_host and origin_port become host and port under "origin", and a null
        // connect_timeout is left out while an empty bind_local_ip is written.
        const char* body;
        // Key order counts: members already present keep their place and new ones are appended,
        // which is why gop comes last in the EDGE case though the body sends it first.
        const char* file;  // expected bytes after the save
    } cases[] = {
        {"in-gb", R"({"source_type":"GB28181"})",
         R"({"gop":false,"stream_timeout":9,"white_ip_list":"10.*.0.1","token_protect":true,"shared_key":"k"})",
         "{\n  \"source_type\": \"GB28181\",\n  \"ingest\": {\n    \"gop\": false,\n    \"security\": {\n"
         "      \"white_ip_list\": \"10.*.0.1\"\n    }\n  }\n}"},
        {"in-edge", R"({"source_type":"EDGE","ingest":{"origin":null,"connection":{"max_retries":3}}})",
         R"({"gop":true,"stream_timeout":5,"origin_host":"o.example","origin_port":1935,"transport":"tcp"})",
         "{\n  \"source_type\": \"EDGE\",\n  \"ingest\": {\n    \"origin\": {\n      \"host\": \"o.example\",\n"
         "      \"port\": 1935\n    },\n    \"connection\": {\n      \"max_retries\": 3,\n      \"stream_timeout\": 5\n"
         "    },\n    \"gop\": true\n  }\n}"},
        {"in-pull", R"({"source_type":"RTMP_PULL","ingest":{"static":true,"security":{}}})",
         R"({"gop":true,"stream_timeout":5,"ondemand":true,"bind_local_ip":"","connect_timeout":null})",
         "{\n  \"source_type\": \"RTMP_PULL\",\n  \"ingest\": {\n    \"static\": false,\n    \"security\": {},\n"
         "    \"gop\": true,\n    \"connection\": {\n      \"stream_timeout\": 5\n    },\n    \"bind_local_ip\": \"\"\n  }\n}"},
    };
    for (const auto& c : cases) {
        o().tmp().write(fmt::format("conf/{}/application.json", c.app), c.doc);
        auto res = o().cs("POST", fmt::format("/v1/cs/apps/{}/input/setting", c.app), c.body);
        EXPECT_EQ(res.status, 200) << c.app;
        EXPECT_EQ(o().read(fmt::format("conf/{}/application.json", c.app)), c.file) << c.app;
    }
}

// Two kinds of refusal differ in the log alone. A string that is not a handled type is quoted in
// the warning, with case significant, so rtmp_push fails; a missing or non-string source_type is
// reported as a parameter that cannot be read.
TEST_F(CsSettingsApp, InputSaveRefusesSourceTypesItDoesNotHandle) {
    struct Case {
        const char* app;
        const char* doc;
        const char* log;
    } cases[] = {
        {"in-hls", R"({"source_type":"HLS_PULL"})",
         "prepare to save setting for an application : in-hls , but meet invalid source type HLS_PULL"},
        {"in-lower", R"({"source_type":"rtmp_push"})",
         "prepare to save setting for an application : in-lower , but meet invalid source type rtmp_push"},
        {"in-number", R"({"source_type":5})", "can not get the parameter for source_type"},
        {"in-none", R"({"app_type":"live"})", "can not get the parameter for source_type"},
    };
    for (const auto& c : cases) {
        const auto path = fmt::format("conf/{}/application.json", c.app);
        o().tmp().write(path, c.doc);
        // The two required fields make a valid body, so the request gets past the 400 check and
        // fails on the source type.
        auto res = o().cs("POST", fmt::format("/v1/cs/apps/{}/input/setting", c.app), R"({"gop":true,"stream_timeout":1})");
        EXPECT_EQ(res.status, 500) << c.app;
        EXPECT_EQ(res.body, R"({"code":500,"message":"internal error"})");
        EXPECT_EQ(o().read(path), c.doc);
        EXPECT_TRUE(zeri::test::eventually([&] {
            return o().read("logs/zeri-access.log")
                       .find(std::string(" - WARN - zeri::cs::app::save_input_setting - ") + c.log) != std::string::npos;
        })) << c.log;
    }
}

TEST_F(CsSettingsApp, SharedKeysAreMaskedAndTheMaskKeepsThem) {
    struct Case {
        const char* route;
        const char* section;
        // A format string in which doubled braces stand for literal ones. The value filled in must
        // be complete JSON, quotes included.
        const char* body;  // with shared_key as {}
    } cases[] = {
        {"input", "ingest", R"({{"gop":true,"stream_timeout":1,"shared_key":{}}})"},
        {"playback", "playback",
         R"({{"cdn_origin":true,"cross_domain":false,"token_protect":true,"fmp4_merge":true,"max_segment_duration":1,
            "shared_key":{},"white_ip_list":"","black_ip_list":"","callback_url":"","protocol_rtmp":true,
            "protocol_rtsp":true,"protocol_flv":true,"protocol_hls":true,"protocol_webrtc":true}})"},
    };
    for (const auto& c : cases) {
        const auto app = fmt::format("secret-{}", c.route);
        const auto path = fmt::format("conf/{}/application.json", app);
        const auto url = fmt::format("/v1/cs/apps/{}/{}/setting", app, c.route);
        // The source type matters for the input route, since a save for GB28181 would not store a
        // shared key at all. Playback shares the document and reads its own section.
        o().tmp().write(path, fmt::format(R"({{"source_type":"WEBRTC","{}":{{"security":{{"shared_key":"s3cret"}}}}}})",
                                          c.section));
        // Reads the key from the file, because a GET shows a mask in place of any key that is not
        // empty.
        auto shared_key = [&] {
            return boost::json::value_to<std::string>(
                boost::json::parse(o().read(path)).at(c.section).at("security").at("shared_key"));
        };

        auto got = o().cs("GET", url);
        EXPECT_EQ(got.body, R"({"code":200,"data":{"security":{"shared_key":"******"}}})") << c.route;

        // fmt::runtime is needed because the format string comes from a table and cannot be
        // checked at compile time.
        EXPECT_EQ(o().cs("POST", url, fmt::format(fmt::runtime(c.body), R"("******")")).status, 200);
        // The mask sent back means "keep the stored key". Without this, a client that reads the
        // settings and saves them again would replace the key with asterisks.
        EXPECT_EQ(shared_key(), "s3cret") << c.route;
        EXPECT_NE(o().cs("GET", url).body.find(R"("shared_key":"******")"), std::string::npos);

        EXPECT_EQ(o().cs("POST", url, fmt::format(fmt::runtime(c.body), R"("n3w")")).status, 200);
        EXPECT_EQ(shared_key(), "n3w") << c.route;

        // an empty key is no secret
        EXPECT_EQ(o().cs("POST", url, fmt::format(fmt::runtime(c.body), R"("")")).status, 200);
        // An empty string is a real new value and clears the key, unlike the mask.
        EXPECT_EQ(shared_key(), "") << c.route;
        EXPECT_NE(o().cs("GET", url).body.find(R"("shared_key":"")"), std::string::npos) << c.route;
    }
}

// A save rewrites the whole document, so two that overlap could each write back a copy lacking the
// other's section. Six successful replies are therefore not enough; the file has to hold the six
// sections.
TEST_F(CsSettingsApp, ConcurrentSavesOfDifferentSectionsAllLand) {
    const std::string path = "conf/busy/application.json";
    for (int round = 0; round < 5; ++round) {
        // Starts each round from a document without sections, so that results of the previous
        // round cannot hide a lost one.
        o().tmp().write(path, R"({"source_type":"RTMP_PUSH"})");
        std::vector<std::thread> threads;
        std::atomic<int> ok{0};
        for (const auto& r : kRoutes) {
            // The row is copied into the thread, while ok is shared by reference and has to be
            // atomic. The joins below keep it alive long enough and make the count final before it
            // is read.
            threads.emplace_back([&, r] {
                if (o().cs("POST", fmt::format("/v1/cs/apps/busy/{}/setting", r.name), r.body).status == 200) ++ok;
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(ok.load(), static_cast<int>(std::size(kRoutes)));
        auto doc = boost::json::parse(o().read(path)).as_object();
        for (const auto& r : kRoutes) {
            // The head is there just to form a parseable document around the section; only the
            // section is compared.
            auto want = boost::json::parse(std::string(kPrettyHead) + r.written + "\n}").at(r.section);
            // Indexing a missing key inserts null instead of throwing, so a lost section shows as
            // a mismatch with its round and name.
            EXPECT_EQ(doc[r.section], want) << "round " << round << ", " << r.section;
        }
    }
}

}  // namespace
