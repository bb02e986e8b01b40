// Forward bodies and the stored forward document built from them.
#include <gtest/gtest.h>

#include "core/json.h"
#include "cs/forward/record.h"
#include "cs/source/item_store.h"

// Named, not anonymous: the test files are compiled in batches.
namespace forward_record_test {

using namespace zeri::cs::forward;
namespace json = zeri::json;

// Follows a forward body along two paths. Edit bodies are read into a record and turned into the
// document to be stored, where a refusal takes the place of the document in the comparison. Whole
// requests go through read_body, whose status and reply text are compared for bad input and whose
// fields are checked for accepted input. The application name is not part of the body and is
// supplied by the caller.
struct BuildCase {
    const char* name;
    const char* body;      // an edit body
    // One field serves both outcomes, as a case either builds a document or is refused, and the
    // two texts cannot be confused.
    const char* expected;  // the compact document, or the refusal text
};

// Lets gtest report a failing case by its name.
void PrintTo(const BuildCase& c, std::ostream* os) { *os << c.name; }

class ForwardDocument : public ::testing::TestWithParam<BuildCase> {};

TEST_P(ForwardDocument, KeepsTheProtocolsKeysInOrder) {
    const auto& c = GetParam();
    // The body has to be readable in each case of this table. The assertion below stops the test
    // before an empty record is dereferenced, so the refusals expected here come from building and
    // not from reading.
    auto rec = json::read_record<EditForward>(c.body);
    ASSERT_TRUE(rec) << rec.error();
    // The name passed here becomes app_name, the first key of the document.
    auto doc = build_forward_document("live", *rec);
    EXPECT_EQ(doc ? json::compact(*doc) : std::string(doc.error()), c.expected);
}

// The protocol decides which keys are kept: the UDP document drops url, ssl and the SRT options
// even when they are sent, and its keys follow a fixed order however the body arranges them. The
// protocol word is matched without case but stored as sent. Presence is what counts, so port 0 and
// an empty url are accepted while a null url is missing. With host and port both absent, host is
// the one reported.
INSTANTIATE_TEST_SUITE_P(
    Cases, ForwardDocument,
    ::testing::Values(
        BuildCase{"udp_lower_case_kept_as_sent",
                  R"({"stream_name":"s","protocol":"udp","host":"h","port":0,"url":"u","ssl":true,"latency":1,"sndbuf":2,"fc":3})",
                  R"({"app_name":"live","stream_name":"s","protocol":"udp","host":"h","port":0})"},
        BuildCase{"udp_optional_fields_in_document_order",
                  R"({"bind_local_ip":"10.0.0.1","send_buf_size":9,"port":5000,"host":"h","protocol":"Udp","stream_name":"s"})",
                  R"({"app_name":"live","stream_name":"s","protocol":"Udp","host":"h","port":5000,"send_buf_size":9,"bind_local_ip":"10.0.0.1"})"},
        BuildCase{"rtmp_ssl_false_is_written",
                  R"({"stream_name":"s","protocol":"RTMP","url":"rtmp://h/a","ssl":false,"host":"x","port":1})",
                  R"({"app_name":"live","stream_name":"s","protocol":"RTMP","url":"rtmp://h/a","ssl":false})"},
        BuildCase{"rtmp_without_ssl_has_no_ssl",
                  R"({"stream_name":"s","protocol":"rtmp","url":"","bind_local_ip":""})",
                  R"({"app_name":"live","stream_name":"s","protocol":"rtmp","url":"","bind_local_ip":""})"},
        BuildCase{"srtcaller_options",
                  R"({"stream_name":"s","protocol":"SRTCALLER","host":"h","port":9000,"fc":3,"latency":200,"bind_local_ip":"b","ssl":true})",
                  R"({"app_name":"live","stream_name":"s","protocol":"SRTCALLER","host":"h","port":9000,"latency":200,"fc":3})"},
        BuildCase{"srtlistener_differs_only_in_protocol",
                  R"({"stream_name":"s","protocol":"SRTLISTENER","host":"h","port":9000,"fc":3,"latency":200})",
                  R"({"app_name":"live","stream_name":"s","protocol":"SRTLISTENER","host":"h","port":9000,"latency":200,"fc":3})"},
        BuildCase{"trailing_blank_is_no_protocol", R"({"stream_name":"s","protocol":"udp ","host":"h","port":1})",
                  "the protocol is invalid"},
        BuildCase{"unknown_protocol", R"({"stream_name":"s","protocol":"WEBRTC"})", "the protocol is invalid"},
        BuildCase{"host_checked_before_port", R"({"stream_name":"s","protocol":"UDP"})", "host is missing"},
        BuildCase{"srt_port_missing", R"({"stream_name":"s","protocol":"srtlistener","host":"h"})", "port is missing"},
        BuildCase{"null_url_is_absent", R"({"stream_name":"s","protocol":"RTMP","url":null})", "rtmp url is missing"}));

// ---- body reading: the framework's refusals, with the key named --------------------------

zeri::net::Request json_request(std::string body) {
    zeri::net::Request req;
    req.method = zeri::net::POST;
    // Needed for the body to be read at all: the last test changes just this header and is
    // refused.
    req.headers.set("Content-Type", "application/json");
    req.body = std::move(body);
    return req;
}

struct BodyCase {
    const char* name;
    const char* body;
    unsigned status;
    // The whole reply body, which is plain text for some refusals and JSON text for others.
    const char* reply;
};

void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

class ForwardBody : public ::testing::TestWithParam<BodyCase> {};

TEST_P(ForwardBody, RefusesWithTheKeyNamed) {
    const auto& c = GetParam();
    auto req = json_request(c.body);
    // The key named here is treated apart: a number or null under forward_name gets the general
    // JSON reply, whereas a quoted port gets a text that names port.
    auto rec = zeri::cs::source::read_body<AddForward>(req, "forward_name");
    // Stops here if the body was accepted, since there would be no error to look into.
    ASSERT_FALSE(rec);
    EXPECT_EQ(rec.error().status, c.status);
    EXPECT_EQ(rec.error().body, c.reply);
}

// Has no braces, so that a test can add its own members behind it before closing the object.
constexpr const char* kBase = R"("forward_name":"f","stream_name":"s","protocol":"UDP","host":"h")";

// The range refusals sit just outside or well beyond the field: 4294967296 is one more than 32
// bits hold, and 70000 exceeds the port limit of 65535. A missing field is reported under its own
// name, stream_name, and not under the key passed to read_body. A key given twice is refused
// instead of one value winning.
INSTANTIATE_TEST_SUITE_P(
    Cases, ForwardBody,
    ::testing::Values(
        BodyCase{"port_above_u16", R"({"forward_name":"f","stream_name":"s","protocol":"UDP","host":"h","port":70000})", 400,
                 "Json deserialize error: port: invalid value: integer `70000`, expected u16"},
        BodyCase{"negative_port", R"({"forward_name":"f","stream_name":"s","protocol":"UDP","host":"h","port":-1})", 400,
                 "Json deserialize error: port: invalid value: integer `-1`, expected u16"},
        BodyCase{"latency_above_u32", R"({"forward_name":"f","stream_name":"s","protocol":"SRTCALLER","latency":4294967296})",
                 400, "Json deserialize error: latency: invalid value: integer `4294967296`, expected u32"},
        BodyCase{"quoted_port", R"({"port":"5","forward_name":"f","stream_name":"s","protocol":"UDP"})", 400,
                 "Json deserialize error: port: invalid type: string \"5\", expected u16"},
        BodyCase{"missing_field_names_itself", R"({"forward_name":"f","protocol":"UDP"})", 400,
                 "Json deserialize error: missing field `stream_name`"},
        BodyCase{"numeric_name", R"({"forward_name":5,"stream_name":"s","protocol":"UDP"})", 400,
                 R"({"code":400,"message":"invalid request!"})"},
        BodyCase{"null_name", R"({"forward_name":null,"stream_name":"s","protocol":"UDP"})", 400,
                 R"({"code":400,"message":"invalid request!"})"},
        BodyCase{"duplicate_key", R"({"forward_name":"f","forward_name":"g","stream_name":"s","protocol":"UDP"})", 400,
                 "Json deserialize error: duplicate field `forward_name`"}));

TEST(ForwardBodyRead, AcceptsEveryWidthAtItsEdge) {
    // The doubled braces come out as single ones around the inserted members. The numbers are the
    // largest of 16, 32 and 64 bits, so a signed or narrower field would fail, and the unknown key
    // "extra" must not cause a refusal.
    auto req = json_request(fmt::format(
        R"({{{},"port":65535,"latency":4294967295,"sndbuf":18446744073709551615,"send_buf_size":0,"fc":1,"extra":[1]}})",
        kBase));
    auto rec = zeri::cs::source::read_body<AddForward>(req, "forward_name");
    ASSERT_TRUE(rec) << rec.error().body;
    EXPECT_EQ(rec->forward_name, "f");
    EXPECT_EQ(rec->port, 65535);
    EXPECT_EQ(rec->latency, 4294967295u);
    EXPECT_EQ(rec->sndbuf, 18446744073709551615ull);
}

TEST(ForwardBodyRead, NonJsonContentTypeIsTheFrameworksRefusal) {
    // The body is complete and valid, so the content type alone can explain the refusal.
    auto req = json_request(fmt::format("{{{},\"port\":1}}", kBase));
    req.headers.set("Content-Type", "text/plain");
    auto rec = zeri::cs::source::read_body<AddForward>(req, "forward_name");
    ASSERT_FALSE(rec);
    EXPECT_EQ(rec.error().body, "Content type error");
}

}  // namespace forward_record_test
