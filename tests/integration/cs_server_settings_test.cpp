// The configuration server's server-wide settings and content nodes, driven over HTTP: each
// row sends one request and checks the reply and the bytes of the file afterwards.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <memory>
#include <thread>

#include "core/json.h"
#include "support/curl.h"
#include "support/orvane_fixture.h"

namespace {

namespace fs = std::filesystem;
using zeri::test::Orvane;

// Sentinels for Case::after.
constexpr const char* kUnchanged = "<unchanged>";
// run() compares the sentinels by content. Neither is valid JSON, so they cannot be confused with
// a document a row expects.
constexpr const char* kAbsent = "<absent>";

// Rows fill these fields by position, so a new field belongs at the end with a default, as bak
// has; anywhere else it would shift the values of the existing rows. The pointers refer to string
// literals and constants, so copying a Case is cheap and nothing needs freeing.
struct Case {
    const char* name;
    const char* file;    // the file the case is about, relative to the working directory
    // A row with nullptr here must not use kUnchanged in after, because run() would build a
    // std::string from the null pointer. Such rows expect kAbsent or a created document.
    const char* before;  // its content first (as written, not reformatted); nullptr: no file
    const char* method;
    // Sent as written, so special characters in a node name must already be percent-encoded, as in
    // a%20b.
    const char* path;
    const char* body;    // nullptr: no body
    // The HTTP status, which can differ from the "code" inside the reply: list_missing_file
    // expects status 200 with code 500 in the body.
    long status;
    const char* reply;   // JSON the reply must equal, key order included
    // Giving the same document as before is not the same as kUnchanged. The document demands that
    // the file was rewritten in pretty form, while kUnchanged demands the very bytes laid down,
    // which for the one-line constants means that no rewrite took place.
    const char* after;   // kUnchanged, kAbsent, or JSON whose pretty form the file must hold
    // Left at nullptr, the row requires that no .bak file exists after the request.
    const char* bak = nullptr;  // when set: the bytes of <file>.bak
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name on failure instead
// of the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Parsing first lets a row write its expected document on one line, and key order survives the
// round trip. Invalid JSON in a row makes parse throw, which fails that test.
std::string pretty(std::string_view text) { return zeri::json::pretty(boost::json::parse(text)); }
// Normalises the expected reply only. The received body is compared as it came, so the server has
// to send compact JSON itself.
std::string compact(std::string_view text) { return zeri::json::compact(boost::json::parse(text)); }

// One running server per suite; every row lays down its own file first.
class Settings : public ::testing::TestWithParam<Case> {
protected:
    // GoogleTest runs this once for each suite derived from Settings, so each of them gets a fresh
    // server and directory.
    static void SetUpTestSuite() { orvane = std::make_unique<Orvane>(); }
    static void TearDownTestSuite() { orvane.reset(); }
    // The derived suites share this one pointer. That works because GoogleTest runs suites one
    // after another and tears one down before it sets up the next.
    static inline std::unique_ptr<Orvane> orvane;

    // Removes the file and its .bak before writing, so nothing left by an earlier row can satisfy
    // or spoil this one. With null content the file stays absent, which is how the missing-file
    // rows start.
    static void lay_down(const char* rel, const char* content) {
        // The error_code overload keeps remove from throwing. The result is ignored because a file
        // that was not there is the normal case.
        std::error_code ec;
        fs::remove(orvane->dir() / rel, ec);
        fs::remove(orvane->dir() / (std::string(rel) + ".bak"), ec);
        if (content) orvane->tmp().write(rel, content);
    }

    // Lays down the file, sends the request, then checks the reply before the disk. The server is
    // already running when the file changes, so a row also relies on the route reading the file at
    // request time and not from a copy kept since start.
    void run(const Case& c) {
        lay_down(c.file, c.before);
        // A null body becomes nullopt, meaning no body at all, which differs from sending an empty
        // string.
        auto r = orvane->cs(c.method, c.path, c.body ? std::optional<std::string>(c.body) : std::nullopt);
        // A failed request ends the row here, before status and body are compared; the checks
        // after it use EXPECT so that one run reports both the reply and the file.
        ASSERT_TRUE(r.ok()) << r.error;
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(r.body, compact(c.reply));

        // As a string_view, the == below compares characters; on the bare const char* it would
        // compare addresses.
        const std::string_view after = c.after;
        if (after == kAbsent) {
            EXPECT_FALSE(orvane->exists(c.file));
        } else {
            // Stops the row before read() is asked for a file that does not exist.
            ASSERT_TRUE(orvane->exists(c.file));
            // kUnchanged compares with the raw text in before, which need not be JSON, as in
            // read_not_json with "nope". Anything else is parsed and pretty-printed first.
            EXPECT_EQ(orvane->read(c.file), after == kUnchanged ? std::string(c.before) : pretty(after));
        }
        const std::string bak = std::string(c.file) + ".bak";
        if (c.bak) {
            ASSERT_TRUE(orvane->exists(bak));
            EXPECT_EQ(orvane->read(bak), c.bak);
        } else {
            // This also holds for successful saves: replacing a readable file must not leave a
            // backup behind.
            EXPECT_FALSE(orvane->exists(bak));
        }
    }
};

// Supplies the last part of the test name, as in Cs/CsServerGb28181.Route/device_every_key.
// GoogleTest accepts only letters, digits and underscores there, and a name must be unique within
// its suite.
auto case_name = [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); };

// ---- GB28181 ---------------------------------------------------------------------------------

constexpr const char* kGb = "conf/gb28181.json";
// Holds both sections, with different passwords so that a mix-up between them would show. No row
// sends audio, rtmp or sort_rtp_packet, so they must come through each save as they are. Request
// keys differ from file keys: sip_debug is stored as local.is_debug, sip_server_id as
// local.server_id and sip_port as local.sip.port.
constexpr const char* kGbFile = R"({"local":{"enable":false,"audio":true,"is_debug":false,"app_name":"gb","server_id":"34020000002000000001","domain_id":"3402000000","unified_password":"pw1","update_channel_interval":60,"sip":{"host":"0.0.0.0","port":5060},"media":{"host":"0.0.0.0","port_range":"10000-20000","sort_rtp_packet":true,"packet_dump":false},"rtmp":{"host":"127.0.0.1","port":1935}},"cascade":{"enable":false,"is_debug":false,"superior":{"sip":{"host":"10.0.0.1","port":5060},"server_id":"S","domain_id":"D","unified_password":"pw2"},"local":{"sip":{"host":"0.0.0.0","port":5061}},"device_expir_time":3600,"keep_alive_interval":60,"regist_retry_interval":30}})";
// Lacks sip, media and cascade, so rows based on it show missing objects being created and
// appended after the existing keys. Its empty password shows that an empty value is read back as
// empty and not as the mask.
constexpr const char* kGbLocalOnly = R"({"local":{"enable":true,"unified_password":""}})";
// Both save routes, local and cascade, answer with this text, even when no key in the body was
// usable and the file was merely rewritten.
constexpr const char* kGbSaved = R"({"code":200,"message":"success to save GB28181 setting!"})";
// For a file that exists but cannot be used: text that is not JSON, or a section that is an array
// where an object is needed. A missing file has its own message for saving and for reading.
constexpr const char* kGbInternal = R"({"code":500,"message":"internal error"})";
// For a body that does not parse as JSON. The body is judged before the file:
// body_not_json_without_file gets this reply and not the missing-file one. Replies are compared
// byte for byte, so the text must match what the server sends.
constexpr const char* kBadRequest = R"({"code":500,"message":"invalid reuqest"})";
// For a body that is valid JSON but not an object, such as [1,2], null, 5 or "7". It carries the
// same message as kBadRequest but status 400, and the file stays untouched.
constexpr const char* kNotObject = R"({"code":400,"message":"invalid reuqest"})";

// A value of the wrong kind, like "5060" or 1.5, is skipped and the save still succeeds, but an
// integer out of range refuses the whole request: with sip_port 70000, the valid enable beside it
// is not stored either. Ports end at 65535 and update_channel_interval at 4294967295, so
// 4294967296 is refused, while stream_timeout takes the full unsigned 64-bit range.
class CsServerGb28181 : public Settings {};
// The mask ****** sent as a password keeps the stored one. Keys already in the file keep their
// places; new ones are appended in the server's order, not the request's: a cascade body that
// starts with regist_retry_interval is stored as is_debug, superior, local, regist_retry_interval.
// A null section becomes an object on saving. Reading returns one section, masks a non-empty
// password in the reply only, and gives null for an absent section.
TEST_P(CsServerGb28181, Route) { run(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Cs, CsServerGb28181,
    ::testing::Values(
        Case{"device_every_key", kGb, kGbFile, "POST", "/v1/cs/server/gb28181",
             R"({"enable":true,"sip_debug":true,"ondemand":true,"app_name":"gbx","sip_server_id":"ID1","sip_domain_id":"DOM1","unified_password":"newpw","update_channel_interval":120,"sip_host":"1.2.3.4","sip_port":5070,"external_sip_host":"5.6.7.8","external_sip_port":15070,"media_host":"1.2.3.4","media_port_range":"30000-40000","external_media_host":"5.6.7.8","stream_timeout":8000,"packet_dump":true})",
             200, kGbSaved,
             R"({"local":{"enable":true,"audio":true,"is_debug":true,"app_name":"gbx","server_id":"ID1","domain_id":"DOM1","unified_password":"newpw","update_channel_interval":120,"sip":{"host":"1.2.3.4","port":5070,"external_host":"5.6.7.8","external_port":15070},"media":{"host":"1.2.3.4","port_range":"30000-40000","sort_rtp_packet":true,"packet_dump":true,"external_host":"5.6.7.8","stream_timeout":8000},"rtmp":{"host":"127.0.0.1","port":1935},"ondemand":true},"cascade":{"enable":false,"is_debug":false,"superior":{"sip":{"host":"10.0.0.1","port":5060},"server_id":"S","domain_id":"D","unified_password":"pw2"},"local":{"sip":{"host":"0.0.0.0","port":5061}},"device_expir_time":3600,"keep_alive_interval":60,"regist_retry_interval":30}})"},
        Case{"file_key_names_in_body_do_nothing", kGb, kGbLocalOnly, "POST", "/v1/cs/server/gb28181",
             R"({"is_debug":true,"server_id":"x","sip":{"port":1}})", 200, kGbSaved, kGbLocalOnly},
        Case{"wrong_kinds_ignored_file_rewritten", kGb, kGbLocalOnly, "POST", "/v1/cs/server/gb28181",
             R"({"sip_port":"5060","stream_timeout":1.5,"enable":"false","packet_dump":1})", 200, kGbSaved,
             kGbLocalOnly},
        Case{"empty_text_written", kGb, kGbLocalOnly, "POST", "/v1/cs/server/gb28181", R"({"app_name":""})", 200,
             kGbSaved, R"({"local":{"enable":true,"unified_password":"","app_name":""}})"},
        Case{"masked_password_keeps_stored", kGb, kGbFile, "POST", "/v1/cs/server/gb28181",
             R"({"unified_password":"******","enable":true})", 200, kGbSaved,
             R"({"local":{"enable":true,"audio":true,"is_debug":false,"app_name":"gb","server_id":"34020000002000000001","domain_id":"3402000000","unified_password":"pw1","update_channel_interval":60,"sip":{"host":"0.0.0.0","port":5060},"media":{"host":"0.0.0.0","port_range":"10000-20000","sort_rtp_packet":true,"packet_dump":false},"rtmp":{"host":"127.0.0.1","port":1935}},"cascade":{"enable":false,"is_debug":false,"superior":{"sip":{"host":"10.0.0.1","port":5060},"server_id":"S","domain_id":"D","unified_password":"pw2"},"local":{"sip":{"host":"0.0.0.0","port":5061}},"device_expir_time":3600,"keep_alive_interval":60,"regist_retry_interval":30}})"},
        Case{"port_out_of_range", kGb, kGbFile, "POST", "/v1/cs/server/gb28181", R"({"enable":true,"sip_port":70000})",
             400, R"({"code":400,"message":"the property 'sip_port' is out of range"})", kUnchanged},
        Case{"negative_port", kGb, kGbFile, "POST", "/v1/cs/server/gb28181", R"({"external_sip_port":-1})", 400,
             R"({"code":400,"message":"the property 'external_sip_port' is out of range"})", kUnchanged},
        Case{"interval_beyond_32_bits", kGb, kGbFile, "POST", "/v1/cs/server/gb28181",
             R"({"update_channel_interval":4294967296})", 400,
             R"({"code":400,"message":"the property 'update_channel_interval' is out of range"})", kUnchanged},
        Case{"widest_values_accepted", kGb, kGbLocalOnly, "POST", "/v1/cs/server/gb28181",
             R"({"sip_port":65535,"update_channel_interval":4294967295,"stream_timeout":18446744073709551615})", 200,
             kGbSaved,
             R"({"local":{"enable":true,"unified_password":"","update_channel_interval":4294967295,"sip":{"port":65535},"media":{"stream_timeout":18446744073709551615}}})"},
        Case{"body_array", kGb, kGbFile, "POST", "/v1/cs/server/gb28181", "[1,2]", 400, kNotObject, kUnchanged},
        Case{"body_null", kGb, kGbFile, "POST", "/v1/cs/server/gb28181", "null", 400, kNotObject, kUnchanged},
        Case{"body_not_json", kGb, kGbFile, "POST", "/v1/cs/server/gb28181", "enable=true", 500, kBadRequest,
             kUnchanged},
        Case{"body_not_json_without_file", kGb, nullptr, "POST", "/v1/cs/server/gb28181", "{", 500, kBadRequest,
             kAbsent},
        Case{"empty_body_object_rewrites_pretty", kGb, kGbFile, "POST", "/v1/cs/server/gb28181", "{}", 200, kGbSaved,
             kGbFile},
        Case{"missing_file_not_created", kGb, nullptr, "POST", "/v1/cs/server/gb28181", R"({"enable":true})", 500,
             R"({"code":500,"message":"save setting of GB28181 fail"})", kAbsent},
        Case{"stored_not_json", kGb, "{\"local\":", "POST", "/v1/cs/server/gb28181", R"({"enable":true})", 500,
             kGbInternal, kUnchanged},
        Case{"stored_section_not_object", kGb, R"({"local":[1]})", "POST", "/v1/cs/server/gb28181",
             R"({"enable":true})", 500, kGbInternal, kUnchanged},
        Case{"stored_null_section_becomes_object", kGb, R"({"local":null,"x":1})", "POST", "/v1/cs/server/gb28181",
             R"({"sip_port":5060})", 200, kGbSaved, R"({"local":{"sip":{"port":5060}},"x":1})"},
        Case{"cascade_appended_in_table_order", kGb, kGbLocalOnly, "POST", "/v1/cs/server/gb28181/super",
             R"({"regist_retry_interval":30,"local_sip_port":5061,"unified_password":"up","super_sip_host":"h","sip_debug":true})",
             200, kGbSaved,
             R"({"local":{"enable":true,"unified_password":""},"cascade":{"is_debug":true,"superior":{"sip":{"host":"h"},"unified_password":"up"},"local":{"sip":{"port":5061}},"regist_retry_interval":30}})"},
        Case{"cascade_masked_password_keeps_stored", kGb, R"({"cascade":{"superior":{"unified_password":"pw2"}}})",
             "POST", "/v1/cs/server/gb28181/super", R"({"unified_password":"******","super_sip_port":5062})", 200,
             kGbSaved, R"({"cascade":{"superior":{"unified_password":"pw2","sip":{"port":5062}}}})"},
        Case{"cascade_port_out_of_range", kGb, kGbFile, "POST", "/v1/cs/server/gb28181/super",
             R"({"super_sip_port":65536})", 400,
             R"({"code":400,"message":"the property 'super_sip_port' is out of range"})", kUnchanged},
        Case{"cascade_interval_out_of_range", kGb, kGbFile, "POST", "/v1/cs/server/gb28181/super",
             R"({"keep_alive_interval":99999999999})", 400,
             R"({"code":400,"message":"the property 'keep_alive_interval' is out of range"})", kUnchanged},
        Case{"read_local_password_masked", kGb, kGbFile, "GET", "/v1/cs/server/gb28181", nullptr, 200,
             R"({"code":200,"data":{"enable":false,"audio":true,"is_debug":false,"app_name":"gb","server_id":"34020000002000000001","domain_id":"3402000000","unified_password":"******","update_channel_interval":60,"sip":{"host":"0.0.0.0","port":5060},"media":{"host":"0.0.0.0","port_range":"10000-20000","sort_rtp_packet":true,"packet_dump":false},"rtmp":{"host":"127.0.0.1","port":1935}}})",
             kUnchanged},
        Case{"read_empty_password_shown_empty", kGb, kGbLocalOnly, "GET", "/v1/cs/server/gb28181", nullptr, 200,
             R"({"code":200,"data":{"enable":true,"unified_password":""}})", kUnchanged},
        Case{"read_cascade_password_masked", kGb, kGbFile, "GET", "/v1/cs/server/gb28181/super", nullptr, 200,
             R"({"code":200,"data":{"enable":false,"is_debug":false,"superior":{"sip":{"host":"10.0.0.1","port":5060},"server_id":"S","domain_id":"D","unified_password":"******"},"local":{"sip":{"host":"0.0.0.0","port":5061}},"device_expir_time":3600,"keep_alive_interval":60,"regist_retry_interval":30}})",
             kUnchanged},
        Case{"read_cascade_absent", kGb, kGbLocalOnly, "GET", "/v1/cs/server/gb28181/super", nullptr, 200,
             R"({"code":200,"data":null})", kUnchanged},
        Case{"read_root_not_object", kGb, "[1]", "GET", "/v1/cs/server/gb28181", nullptr, 200,
             R"({"code":200,"data":null})", kUnchanged},
        Case{"read_missing_file", kGb, nullptr, "GET", "/v1/cs/server/gb28181", nullptr, 500,
             R"({"code":500,"message":"get setting of GB28181 fail"})", kAbsent},
        Case{"read_not_json", kGb, "nope", "GET", "/v1/cs/server/gb28181/super", nullptr, 500, kGbInternal,
             kUnchanged}),
    case_name);

// ---- TCP ports, cloud upload, log retention ------------------------------------------------

constexpr const char* kEngine = "conf/engine.json";
// Two settings share this file: tcpPort edits servers and cloudUpload edits cloud_upload, and each
// must leave the other's section alone. No row sends logger, ssl, srt or tail, so they reveal a
// save that drops or reorders keys it does not know.
constexpr const char* kEngineFile = R"({"logger":{"udp":{"port":7002}},"servers":{"http":{"host":"0.0.0.0","port":8000,"ssl":false},"rtmp":{"host":"0.0.0.0","port":1935},"rtsp":{"host":"0.0.0.0","port":554},"vod":{"host":"0.0.0.0","port":8081},"srt":{"port":9000}},"cloud_upload":{"url":"http://up","enable":false},"tail":1})";
// Also the answer when nothing was usable: in tcp_wrong_kinds_ignored the ports are text or
// fractional, the host is a number and rtsp is a string, and the file is rewritten with its old
// values.
constexpr const char* kTcpSaved = R"({"code":200,"message":"success to save tcp and port setting!"})";
// The save looks at a boolean enable at the top level of the body only. One nested under
// cloud_upload, or the text "true", changes nothing and still gets this reply.
constexpr const char* kCloudSaved = R"({"code":200,"message":"success to save cloud upload setting!"})";
// keep_max_days takes whole numbers from 0 up. Unlike a port, a negative value is not refused: -1
// is skipped like "7" or 7.5, the old value stays and the reply is still a success.
constexpr const char* kLogSaved = R"({"code":200,"message":"success to save log file setting!"})";
// log_missing_file removes this file while the server is running, which does no harm to the rows
// after it for the reason given below.
constexpr const char* kServer = "conf/server.json";
// server.json is read at start only, so the rows may replace it with shapes of their own
constexpr const char* kServerFile = R"({"log_level":"info","log_file":{"keep_max_days":7,"dir":"logs"},"web_server":{"port":1}})";

// Ports are checked across the body before anything is stored: vod.port 70000 also discards the
// valid http.host sent with it, and the message names the port by its dotted path. Port 0 is
// accepted. When servers is missing it is created with its entries in a fixed order, so a body
// with rtsp before http is stored as http, then rtsp.
class CsServerEngineFiles : public Settings {};
// The reads differ in how much they show. tcpPort and logInfo return their section whole, or null
// when it is absent. cloudUpload returns just enable, without the url, and reports false when the
// stored value is text or missing. On a missing file each read answers 500 with its own message
// and creates nothing.
TEST_P(CsServerEngineFiles, Route) { run(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Cs, CsServerEngineFiles,
    ::testing::Values(
        Case{"tcp_http_host_and_port", kEngine, kEngineFile, "POST", "/v1/cs/server/tcpPort",
             R"({"http":{"host":"1.1.1.1","port":8080}})", 200, kTcpSaved,
             R"({"logger":{"udp":{"port":7002}},"servers":{"http":{"host":"1.1.1.1","port":8080,"ssl":false},"rtmp":{"host":"0.0.0.0","port":1935},"rtsp":{"host":"0.0.0.0","port":554},"vod":{"host":"0.0.0.0","port":8081},"srt":{"port":9000}},"cloud_upload":{"url":"http://up","enable":false},"tail":1})"},
        Case{"tcp_wrong_kinds_ignored", kEngine, kEngineFile, "POST", "/v1/cs/server/tcpPort",
             R"({"rtmp":{"port":"1936"},"vod":{"port":8081.5},"rtsp":"x","http":{"host":1}})", 200, kTcpSaved,
             kEngineFile},
        Case{"tcp_missing_servers_grows_in_entry_order", kEngine, R"({"a":1})", "POST", "/v1/cs/server/tcpPort",
             R"({"rtsp":{"host":"r"},"http":{"port":80}})", 200, kTcpSaved,
             R"({"a":1,"servers":{"http":{"port":80},"rtsp":{"host":"r"}}})"},
        Case{"tcp_port_above_16_bits", kEngine, kEngineFile, "POST", "/v1/cs/server/tcpPort",
             R"({"http":{"host":"h"},"vod":{"port":70000}})", 400,
             R"({"code":400,"message":"the property 'vod.port' is out of range"})", kUnchanged},
        Case{"tcp_negative_port", kEngine, kEngineFile, "POST", "/v1/cs/server/tcpPort", R"({"rtmp":{"port":-1}})",
             400, R"({"code":400,"message":"the property 'rtmp.port' is out of range"})", kUnchanged},
        Case{"tcp_zero_port_stored", kEngine, R"({"servers":{"rtsp":{"port":554}}})", "POST", "/v1/cs/server/tcpPort",
             R"({"rtsp":{"port":0}})", 200, kTcpSaved, R"({"servers":{"rtsp":{"port":0}}})"},
        Case{"tcp_body_number", kEngine, kEngineFile, "POST", "/v1/cs/server/tcpPort", "5", 400, kNotObject,
             kUnchanged},
        Case{"tcp_body_not_json", kEngine, kEngineFile, "POST", "/v1/cs/server/tcpPort", "http=1", 500, kBadRequest,
             kUnchanged},
        Case{"tcp_stored_servers_not_object", kEngine, R"({"servers":5})", "POST", "/v1/cs/server/tcpPort",
             R"({"http":{"port":1}})", 500, R"({"code":500,"message":"internal error"})", kUnchanged},
        Case{"tcp_missing_file", kEngine, nullptr, "POST", "/v1/cs/server/tcpPort", R"({"http":{"port":1}})", 500,
             R"({"code":500,"message":"save setting of tcp port fail"})", kAbsent},
        Case{"tcp_read_servers_whole", kEngine, kEngineFile, "GET", "/v1/cs/server/tcpPort", nullptr, 200,
             R"({"code":200,"data":{"http":{"host":"0.0.0.0","port":8000,"ssl":false},"rtmp":{"host":"0.0.0.0","port":1935},"rtsp":{"host":"0.0.0.0","port":554},"vod":{"host":"0.0.0.0","port":8081},"srt":{"port":9000}}})",
             kUnchanged},
        Case{"tcp_read_without_servers", kEngine, R"({"a":1})", "GET", "/v1/cs/server/tcpPort", nullptr, 200,
             R"({"code":200,"data":null})", kUnchanged},
        Case{"tcp_read_missing_file", kEngine, nullptr, "GET", "/v1/cs/server/tcpPort", nullptr, 500,
             R"({"code":500,"message":"get setting of tcp port fail"})", kAbsent},
        Case{"tcp_read_not_json", kEngine, "{", "GET", "/v1/cs/server/tcpPort", nullptr, 500,
             R"({"code":500,"message":"internal error"})", kUnchanged},

        Case{"cloud_enable", kEngine, kEngineFile, "POST", "/v1/cs/server/cloudUpload/setting", R"({"enable":true})",
             200, kCloudSaved,
             R"({"logger":{"udp":{"port":7002}},"servers":{"http":{"host":"0.0.0.0","port":8000,"ssl":false},"rtmp":{"host":"0.0.0.0","port":1935},"rtsp":{"host":"0.0.0.0","port":554},"vod":{"host":"0.0.0.0","port":8081},"srt":{"port":9000}},"cloud_upload":{"url":"http://up","enable":true},"tail":1})"},
        Case{"cloud_only_top_level_boolean_counts", kEngine, kEngineFile, "POST", "/v1/cs/server/cloudUpload/setting",
             R"({"cloud_upload":{"enable":true},"url":"x"})", 200, kCloudSaved, kEngineFile},
        Case{"cloud_text_enable_ignored", kEngine, kEngineFile, "POST", "/v1/cs/server/cloudUpload/setting",
             R"({"enable":"true"})", 200, kCloudSaved, kEngineFile},
        Case{"cloud_section_appended", kEngine, R"({"a":1})", "POST", "/v1/cs/server/cloudUpload/setting",
             R"({"enable":true})", 200, kCloudSaved, R"({"a":1,"cloud_upload":{"enable":true}})"},
        Case{"cloud_body_array", kEngine, kEngineFile, "POST", "/v1/cs/server/cloudUpload/setting", "[]", 400,
             kNotObject, kUnchanged},
        Case{"cloud_missing_file", kEngine, nullptr, "POST", "/v1/cs/server/cloudUpload/setting",
             R"({"enable":true})", 500, R"({"code":500,"message":"save setting of cloud upload fail"})", kAbsent},
        Case{"cloud_read", kEngine, R"({"cloud_upload":{"enable":true,"url":"u"}})", "GET", "/v1/cs/server/cloudUpload",
             nullptr, 200, R"({"code":200,"data":{"enable":true}})", kUnchanged},
        Case{"cloud_read_text_is_false", kEngine, R"({"cloud_upload":{"enable":"true"}})", "GET",
             "/v1/cs/server/cloudUpload", nullptr, 200, R"({"code":200,"data":{"enable":false}})", kUnchanged},
        Case{"cloud_read_absent_is_false", kEngine, R"({})", "GET", "/v1/cs/server/cloudUpload", nullptr, 200,
             R"({"code":200,"data":{"enable":false}})", kUnchanged},
        Case{"cloud_read_missing_file", kEngine, nullptr, "GET", "/v1/cs/server/cloudUpload", nullptr, 500,
             R"({"code":500,"message":"get cloud upload info fail"})", kAbsent},

        Case{"log_days_replaced_in_place", kServer, kServerFile, "POST", "/v1/cs/server/logFile/setting",
             R"({"keep_max_days":30})", 200, kLogSaved,
             R"({"log_level":"info","log_file":{"keep_max_days":30,"dir":"logs"},"web_server":{"port":1}})"},
        Case{"log_section_appended", kServer, R"({"log_level":"info"})", "POST", "/v1/cs/server/logFile/setting",
             R"({"keep_max_days":0})", 200, kLogSaved, R"({"log_level":"info","log_file":{"keep_max_days":0}})"},
        Case{"log_wrong_kinds_ignored", kServer, kServerFile, "POST", "/v1/cs/server/logFile/setting",
             R"({"keep_max_days":"7","log_file":{"keep_max_days":1}})", 200, kLogSaved, kServerFile},
        Case{"log_negative_ignored", kServer, kServerFile, "POST", "/v1/cs/server/logFile/setting",
             R"({"keep_max_days":-1})", 200, kLogSaved, kServerFile},
        Case{"log_fraction_ignored", kServer, kServerFile, "POST", "/v1/cs/server/logFile/setting",
             R"({"keep_max_days":7.5})", 200, kLogSaved, kServerFile},
        Case{"log_body_string", kServer, kServerFile, "POST", "/v1/cs/server/logFile/setting", R"("7")", 400,
             kNotObject, kUnchanged},
        Case{"log_missing_file", kServer, nullptr, "POST", "/v1/cs/server/logFile/setting", R"({"keep_max_days":1})",
             500, R"({"code":500,"message":"save setting of log file fail"})", kAbsent},
        Case{"log_read", kServer, kServerFile, "GET", "/v1/cs/server/logInfo", nullptr, 200,
             R"({"code":200,"data":{"keep_max_days":7,"dir":"logs"}})", kUnchanged},
        Case{"log_read_absent", kServer, R"({"log_level":"info"})", "GET", "/v1/cs/server/logInfo", nullptr, 200,
             R"({"code":200,"data":null})", kUnchanged},
        Case{"log_read_missing_file", kServer, nullptr, "GET", "/v1/cs/server/logInfo", nullptr, 500,
             R"({"code":500,"message":"get log info fail"})", kAbsent}),
    case_name);

// ---- WebRTC and TV wall ----------------------------------------------------------------------

constexpr const char* kRtc = "conf/webrtc.json";
// web_paths and engine_own are stored keys that a save cannot change: rtc_wrong_kinds_ignored
// sends both with new values and expects the old ones. external_host is empty here and must
// survive a save that changes media.port alone.
constexpr const char* kRtcFile = R"({"enable":false,"signal":{"host":"0.0.0.0","port":8900},"media":{"host":"0.0.0.0","port":8901,"external_host":""},"use_embed_cert":true,"web_paths":{"play":"/p"},"engine_own":1})";
// Also the answer when the file did not exist and was created, where the GB28181 and TCP port
// saves fail with 500 instead.
constexpr const char* kRtcSaved = R"({"code":200,"message":"success to save webrtc setting!"})";
constexpr const char* kWall = "conf/tvwall.json";
// The streams array mixes text and an object because its elements are not checked; a save replaces
// the array whole, and an empty one empties it. The key own cannot be set by a request but has to
// be kept.
constexpr const char* kWallFile = R"({"protocol":"flv","layout":"2x2","streams":["a",{"s":1}],"own":true})";
// Covers creation and replacement as well as an edit. A layout of 3 or a ratio of 1 is not text,
// so it is skipped without affecting this reply.
constexpr const char* kWallSaved = R"({"code":200,"message":"success to save tv wall setting!"})";

// These two files may be created or replaced by a save. If the stored text does not parse, a new
// document is built from the body alone and the old bytes move to .bak: {"enable":tru becomes
// {"enable":true} and the broken text is kept beside it. A stored array does parse, so it is not
// replaced; the save fails with 500 and leaves no .bak.
class CsServerReplaceable : public Settings {};
// A created file holds just the known keys of the right kind, in the server's order: signal sent
// as port, host, x is stored as host, port, and cert_file 5 is dropped. A refused body creates
// nothing. Reading returns the whole document, unknown keys included, and never repairs: on text
// that is not JSON it answers 500 and leaves the file alone, without a .bak.
TEST_P(CsServerReplaceable, Route) { run(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Cs, CsServerReplaceable,
    ::testing::Values(
        Case{"rtc_created_from_typed_keys", kRtc, nullptr, "POST", "/v1/cs/server/rtc",
             R"({"signal":{"port":9000,"host":"h","x":1},"enable":true,"web_paths":{"a":1},"own":2,"cert_file":5})", 200,
             kRtcSaved, R"({"enable":true,"signal":{"host":"h","port":9000}})"},
        Case{"rtc_body_array_without_file", kRtc, nullptr, "POST", "/v1/cs/server/rtc", "[1,2]", 400, kNotObject,
             kAbsent},
        Case{"rtc_only_media_port", kRtc, kRtcFile, "POST", "/v1/cs/server/rtc", R"({"media":{"port":9901}})", 200,
             kRtcSaved,
             R"({"enable":false,"signal":{"host":"0.0.0.0","port":8900},"media":{"host":"0.0.0.0","port":9901,"external_host":""},"use_embed_cert":true,"web_paths":{"play":"/p"},"engine_own":1})"},
        Case{"rtc_wrong_kinds_ignored", kRtc, kRtcFile, "POST", "/v1/cs/server/rtc",
             R"({"media":{"port":"9901"},"enable":"true","web_paths":{},"engine_own":2})", 200, kRtcSaved, kRtcFile},
        Case{"rtc_media_appended", kRtc, R"({"enable":true})", "POST", "/v1/cs/server/rtc",
             R"({"media":{"external_host":"e"},"private_key_file":"k","use_embed_demo":false})", 200, kRtcSaved,
             R"({"enable":true,"media":{"external_host":"e"},"use_embed_demo":false,"private_key_file":"k"})"},
        Case{"rtc_port_out_of_range", kRtc, kRtcFile, "POST", "/v1/cs/server/rtc", R"({"signal":{"port":65536}})", 400,
             R"({"code":400,"message":"the property 'signal.port' is out of range"})", kUnchanged},
        Case{"rtc_unparsable_replaced_and_kept_as_bak", kRtc, "{\"enable\":tru", "POST", "/v1/cs/server/rtc",
             R"({"enable":true,"junk":1})", 200, kRtcSaved, R"({"enable":true})", "{\"enable\":tru"},
        Case{"rtc_body_not_json", kRtc, kRtcFile, "POST", "/v1/cs/server/rtc", "{", 500, kBadRequest, kUnchanged},
        Case{"rtc_stored_array_cannot_take_keys", kRtc, "[1,2]", "POST", "/v1/cs/server/rtc", R"({"enable":true})", 500,
             R"({"code":500,"message":"internal error"})", kUnchanged},
        Case{"rtc_read_whole", kRtc, kRtcFile, "GET", "/v1/cs/server/rtc", nullptr, 200,
             R"({"code":200,"data":{"enable":false,"signal":{"host":"0.0.0.0","port":8900},"media":{"host":"0.0.0.0","port":8901,"external_host":""},"use_embed_cert":true,"web_paths":{"play":"/p"},"engine_own":1}})",
             kUnchanged},
        Case{"rtc_read_missing_file", kRtc, nullptr, "GET", "/v1/cs/server/rtc", nullptr, 500,
             R"({"code":500,"message":"get setting of webrtc fail"})", kAbsent},
        Case{"rtc_read_not_json", kRtc, "x", "GET", "/v1/cs/server/rtc", nullptr, 500,
             R"({"code":500,"message":"internal error"})", kUnchanged},

        Case{"wall_created_from_typed_keys", kWall, nullptr, "POST", "/v1/cs/server/tvwall/setting",
             R"({"ratio":"16:9","streams":[1,null],"extra":true,"layout":3,"protocol":"hls"})", 200, kWallSaved,
             R"({"protocol":"hls","streams":[1,null],"ratio":"16:9"})"},
        Case{"wall_streams_emptied", kWall, kWallFile, "POST", "/v1/cs/server/tvwall/setting", R"({"streams":[]})",
             200, kWallSaved, R"({"protocol":"flv","layout":"2x2","streams":[],"own":true})"},
        Case{"wall_wrong_kinds_and_extra_keys_ignored", kWall, kWallFile, "POST", "/v1/cs/server/tvwall/setting",
             R"({"streams":"a","ratio":1,"extra":1})", 200, kWallSaved, kWallFile},
        Case{"wall_ratio_appended", kWall, kWallFile, "POST", "/v1/cs/server/tvwall/setting",
             R"({"ratio":"4:3","protocol":"rtc"})", 200, kWallSaved,
             R"({"protocol":"rtc","layout":"2x2","streams":["a",{"s":1}],"own":true,"ratio":"4:3"})"},
        Case{"wall_unparsable_replaced_and_kept_as_bak", kWall, "not json", "POST", "/v1/cs/server/tvwall/setting",
             R"({"layout":"1x1"})", 200, kWallSaved, R"({"layout":"1x1"})", "not json"},
        Case{"wall_body_number", kWall, nullptr, "POST", "/v1/cs/server/tvwall/setting", "42", 400, kNotObject,
             kAbsent},
        Case{"wall_body_not_json", kWall, kWallFile, "POST", "/v1/cs/server/tvwall/setting", "layout=1", 500,
             kBadRequest, kUnchanged},
        Case{"wall_read_whole", kWall, kWallFile, "GET", "/v1/cs/server/tvwall/setting", nullptr, 200,
             R"({"code":200,"data":{"protocol":"flv","layout":"2x2","streams":["a",{"s":1}],"own":true}})", kUnchanged},
        Case{"wall_read_missing_file", kWall, nullptr, "GET", "/v1/cs/server/tvwall/setting", nullptr, 500,
             R"({"code":500,"message":"get tv wall setting info fail"})", kAbsent},
        Case{"wall_read_not_json", kWall, "[", "GET", "/v1/cs/server/tvwall/setting", nullptr, 500,
             R"({"code":500,"message":"internal error"})", kUnchanged}),
    case_name);

// ---- content nodes ---------------------------------------------------------------------------

constexpr const char* kContent = "conf/content.json";
// Adding appends and does not look for an existing node of that name, so the same name can be
// stored twice. A missing root_path is accepted and stored as "path":null.
constexpr const char* kAdded = R"({"code":200,"message":"add content node success!"})";
// For a content file that is missing, not JSON or not an array. Unlike the WebRTC and TV wall
// saves, an add neither creates nor replaces the file.
constexpr const char* kAddFailed = R"({"code":500,"message":"add content node fail,internal error"})";
// Given for a body that is not an object, and for a node_name that is missing, not text, empty,
// ".." or contains a slash. A body that is not JSON gets 400 here too, where the settings routes
// answer 500.
constexpr const char* kAddRefused = R"({"code":400,"message":"invalid request!"})";
// Also sent when nothing was removed. The file tells the two cases apart: a valid name without a
// match, like A, rewrites it in pretty form, while an invalid name like a/b leaves its bytes
// untouched.
constexpr const char* kDeleted = R"({"code":200,"message":"delete content node success!"})";
// Holds the name a twice, and entries without a usable name: a number, a node whose name is 1 and
// a node with a path only. Deleting a must drop both matches and keep those odd entries in order.
constexpr const char* kNodes = R"([{"name":"a","path":"/a"},{"name":"b","path":"/b"},{"name":"a","path":"/a2"},7,{"name":1},{"path":"/x"}])";

// An add renames node_name to name and root_path to path, and the new keys take the places of the
// old: x, node_name, y, root_path, z is stored as x, name, y, path, z. If the body already has
// name or path, the renamed value wins and each key appears once, so name "x" with node_name "n"
// is stored as "n".
class CsServerContentNodes : public Settings {};
// Listing answers HTTP 200 even on failure, with code 500, a msg and an empty list in the body,
// whereas add and delete report the failure in the HTTP status as well. For a delete the name in
// the path is percent-decoded before it is checked and matched: a%20b removes "a b" and not "ab",
// and a%2Fb counts as the invalid name a/b.
TEST_P(CsServerContentNodes, Route) { run(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Cs, CsServerContentNodes,
    ::testing::Values(
        Case{"list_stored_array", kContent, kNodes, "GET", "/v1/cs/content/nodes", nullptr, 200,
             R"({"code":200,"list":[{"name":"a","path":"/a"},{"name":"b","path":"/b"},{"name":"a","path":"/a2"},7,{"name":1},{"path":"/x"}]})",
             kUnchanged},
        Case{"list_empty", kContent, "[]", "GET", "/v1/cs/content/nodes", nullptr, 200, R"({"code":200,"list":[]})",
             kUnchanged},
        Case{"list_missing_file", kContent, nullptr, "GET", "/v1/cs/content/nodes", nullptr, 200,
             R"({"code":500,"msg":"internal error","list":[]})", kAbsent},
        Case{"list_object_file", kContent, "{}", "GET", "/v1/cs/content/nodes", nullptr, 200,
             R"({"code":500,"msg":"internal error","list":[]})", kUnchanged},
        Case{"list_not_json", kContent, "[", "GET", "/v1/cs/content/nodes", nullptr, 200,
             R"({"code":500,"msg":"internal error","list":[]})", kUnchanged},

        Case{"add_to_empty", kContent, "[]", "POST", "/v1/cs/content/node", R"({"node_name":"n","root_path":"/data"})",
             200, kAdded, R"([{"name":"n","path":"/data"}])"},
        Case{"add_keys_take_the_removed_places", kContent, R"([{"name":"a","path":"/a"}])", "POST",
             "/v1/cs/content/node", R"({"x":1,"node_name":"n","y":2,"root_path":"/p","z":3})", 200, kAdded,
             R"([{"name":"a","path":"/a"},{"x":1,"name":"n","y":2,"path":"/p","z":3}])"},
        Case{"add_existing_name_key_replaced", kContent, "[]", "POST", "/v1/cs/content/node",
             R"({"name":"x","node_name":"n","path":"/old","root_path":"/p"})", 200, kAdded,
             R"([{"name":"n","path":"/p"}])"},
        Case{"add_without_root_path", kContent, "[]", "POST", "/v1/cs/content/node", R"({"node_name":"n"})", 200,
             kAdded, R"([{"name":"n","path":null}])"},
        Case{"add_same_name_twice_appends", kContent, R"([{"name":"n","path":"/1"}])", "POST", "/v1/cs/content/node",
             R"({"node_name":"n","root_path":"/2"})", 200, kAdded, R"([{"name":"n","path":"/1"},{"name":"n","path":"/2"}])"},
        Case{"add_without_node_name", kContent, "[]", "POST", "/v1/cs/content/node",
             R"({"name":"x","root_path":"/data"})", 400, kAddRefused, kUnchanged},
        Case{"add_numeric_name", kContent, "[]", "POST", "/v1/cs/content/node", R"({"node_name":5})", 400,
             kAddRefused, kUnchanged},
        Case{"add_traversal_name", kContent, "[]", "POST", "/v1/cs/content/node", R"({"node_name":".."})", 400,
             kAddRefused, kUnchanged},
        Case{"add_slash_name", kContent, "[]", "POST", "/v1/cs/content/node", R"({"node_name":"a/b"})", 400,
             kAddRefused, kUnchanged},
        Case{"add_empty_name", kContent, "[]", "POST", "/v1/cs/content/node", R"({"node_name":""})", 400, kAddRefused,
             kUnchanged},
        Case{"add_body_array", kContent, "[]", "POST", "/v1/cs/content/node", R"([{"node_name":"n"}])", 400,
             kAddRefused, kUnchanged},
        Case{"add_body_null", kContent, "[]", "POST", "/v1/cs/content/node", "null", 400, kAddRefused, kUnchanged},
        Case{"add_body_not_json", kContent, "[]", "POST", "/v1/cs/content/node", "node_name=n", 400, kAddRefused,
             kUnchanged},
        Case{"add_missing_file", kContent, nullptr, "POST", "/v1/cs/content/node", R"({"node_name":"n"})", 500,
             kAddFailed, kAbsent},
        Case{"add_object_file", kContent, "{}", "POST", "/v1/cs/content/node", R"({"node_name":"n"})", 500, kAddFailed,
             kUnchanged},
        Case{"add_not_json_file", kContent, "[", "POST", "/v1/cs/content/node", R"({"node_name":"n"})", 500,
             kAddFailed, kUnchanged},

        Case{"delete_every_node_of_the_name", kContent, kNodes, "DELETE", "/v1/cs/content/nodes/a", nullptr, 200,
             kDeleted, R"([{"name":"b","path":"/b"},7,{"name":1},{"path":"/x"}])"},
        Case{"delete_is_case_sensitive", kContent, kNodes, "DELETE", "/v1/cs/content/nodes/A", nullptr, 200, kDeleted,
             kNodes},
        Case{"delete_percent_encoded_name", kContent, R"([{"name":"a b"},{"name":"ab"}])", "DELETE",
             "/v1/cs/content/nodes/a%20b", nullptr, 200, kDeleted, R"([{"name":"ab"}])"},
        Case{"delete_invalid_name_leaves_file_untouched", kContent, R"([{"name":".."}])", "DELETE",
             "/v1/cs/content/nodes/..", nullptr, 200, kDeleted, kUnchanged},
        Case{"delete_encoded_slash_leaves_file_untouched", kContent, R"([{"name":"a/b"}])", "DELETE",
             "/v1/cs/content/nodes/a%2Fb", nullptr, 200, kDeleted, kUnchanged},
        Case{"delete_missing_file", kContent, nullptr, "DELETE", "/v1/cs/content/nodes/a", nullptr, 500,
             R"({"code":500,"message":"internal error"})", kAbsent},
        Case{"delete_object_file", kContent, R"({"name":"a"})", "DELETE", "/v1/cs/content/nodes/a", nullptr, 500,
             R"({"code":500,"message":"internal error"})", kUnchanged},
        Case{"delete_not_json_file", kContent, "[{", "DELETE", "/v1/cs/content/nodes/a", nullptr, 500,
             R"({"code":500,"message":"internal error"})", kUnchanged}),
    case_name);

// ---- across rows: reads after saves, content types, parallel saves --------------------------

class CsServerFlow : public ::testing::Test {
protected:
    // The tests below share this server and its directory, so each one writes or removes its own
    // file first and does not depend on what an earlier test left.
    static void SetUpTestSuite() { orvane = std::make_unique<Orvane>(); }
    static void TearDownTestSuite() { orvane.reset(); }
    // Separate from Settings::orvane: this suite does not derive from Settings and has its own
    // server.
    static inline std::unique_ptr<Orvane> orvane;
};

// Saving a form that was shown with masked passwords must not store the mask. The test goes
// through both routes on one file, so it also shows that the second save keeps what the first one
// wrote.
TEST_F(CsServerFlow, MaskedPasswordRoundTripKeepsTheSecret) {
    // Neither section has is_debug yet, so the key can only come from the saves below. The two
    // passwords differ so that a swap would be noticed.
    orvane->tmp().write(kGb, R"({"local":{"unified_password":"pw1"},"cascade":{"superior":{"unified_password":"pw2"}}})");
    for (const char* route : {"/v1/cs/server/gb28181", "/v1/cs/server/gb28181/super"}) {
        // what the console shows is what it sends back
        auto shown = orvane->cs("GET", route);
        // Stops before parsing, since an error body would have no data to look into.
        ASSERT_EQ(shown.status, 200) << shown.body;
        // Declared as a value because the parsed document is a temporary that ends with this
        // statement; pw below refers into this copy.
        auto data = boost::json::parse(shown.body).at("data");
        // The local password sits directly in the section, the cascade one under superior. The
        // string_view makes == compare the text of the route and not its address.
        const auto& pw = route == std::string_view("/v1/cs/server/gb28181")
                             ? data.at("unified_password")
                             : data.at("superior").at("unified_password");
        EXPECT_EQ(pw, "******");
        // sip_debug is sent along so that the save has a visible effect; with the mask alone, a
        // save that did nothing would pass too.
        auto saved = orvane->cs("POST", route, R"({"unified_password":"******","sip_debug":true})");
        EXPECT_EQ(saved.status, 200) << saved.body;
    }
    // The stored passwords are intact, and sip_debug has become is_debug at the end of each
    // section; in cascade that is beside superior, not inside it.
    EXPECT_EQ(orvane->read(kGb),
              pretty(R"({"local":{"unified_password":"pw1","is_debug":true},"cascade":{"superior":{"unified_password":"pw2"},"is_debug":true}})"));
}

// The body is taken as JSON although the header declares plain text, so a client that sets no JSON
// content type can still save.
TEST_F(CsServerFlow, SavesTakeTheBodyWhateverItsContentType) {
    orvane->tmp().write(kServer, R"({"log_file":{"keep_max_days":7}})");
    // Built by hand, without the cs() helper used elsewhere, to set the Content-Type header
    // explicitly.
    zeri::test::CurlRequest req;
    req.method = "POST";
    req.url = orvane->config_url("/v1/cs/server/logFile/setting");
    req.headers.push_back("Content-Type: text/plain");
    req.body = R"({"keep_max_days":3})";
    auto r = zeri::test::curl_perform(req);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(orvane->read(kServer), pretty(R"({"log_file":{"keep_max_days":3}})"));
    // Reads the value back through the server without a restart, which shows that logInfo reports
    // the file as it is now.
    auto shown = orvane->cs("GET", "/v1/cs/server/logInfo");
    EXPECT_EQ(shown.body, R"({"code":200,"data":{"keep_max_days":3}})");
}

TEST_F(CsServerFlow, CreatedWebrtcFileReadsBack) {
    std::error_code ec;
    // Ensures that the save below creates the file and does not edit one that is already there.
    fs::remove(orvane->dir() / kRtc, ec);
    // The read below has nothing to return unless the file was created, so a failed save ends the
    // test here.
    ASSERT_EQ(orvane->cs("POST", "/v1/cs/server/rtc", R"({"enable":true,"signal":{"host":"h","port":1}})").status, 200);
    auto r = orvane->cs("GET", "/v1/cs/server/rtc");
    EXPECT_EQ(r.body, R"({"code":200,"data":{"enable":true,"signal":{"host":"h","port":1}}})");
}

// Both routes rewrite the whole of engine.json to change one section. If their read and write
// steps could interleave, the later write would put back the other section's old value, so the
// test sends both at once and expects both changes in the file.
TEST_F(CsServerFlow, ParallelTcpPortAndCloudUploadSavesBothLand) {
    orvane->tmp().write(kEngine, R"({"servers":{"http":{"host":"0.0.0.0","port":8000}},"cloud_upload":{"enable":false}})");
    // One round may happen to run the two saves one after the other; repeating gives them more
    // chances to overlap.
    for (int round = 0; round < 25; ++round) {
        // Port and enable change in each round, so a lost save leaves a value that differs from
        // the expected one: if the port save of round 1 were lost, the file would hold 10000 and
        // not 10001.
        const int port = 10000 + round;
        const bool enable = round % 2 == 0;
        // Each response is written by one thread and read after both joins, so no lock is needed.
        zeri::test::CurlResponse tcp, cloud;
        // The lambdas capture by reference, which is valid because both threads are joined before
        // these locals go out of scope. The doubled braces are fmt escapes: port 10003 yields
        // {"http":{"port":10003}}.
        std::thread a([&] { tcp = orvane->cs("POST", "/v1/cs/server/tcpPort", fmt::format(R"({{"http":{{"port":{}}}}})", port)); });
        std::thread b([&] {
            cloud = orvane->cs("POST", "/v1/cs/server/cloudUpload/setting", fmt::format(R"({{"enable":{}}})", enable));
        });
        // Both joins come before the first ASSERT. A failing ASSERT returns from the test, and
        // destroying a thread that is still joinable would terminate the process.
        a.join();
        b.join();
        ASSERT_EQ(tcp.status, 200) << tcp.body;
        ASSERT_EQ(cloud.status, 200) << cloud.body;
        // Compares the whole file, so a half-written or reordered document fails as well as a lost
        // value.
        ASSERT_EQ(orvane->read(kEngine),
                  pretty(fmt::format(R"({{"servers":{{"http":{{"host":"0.0.0.0","port":{}}}}},"cloud_upload":{{"enable":{}}}}})",
                                     port, enable)))
            << "round " << round;
    }
}

// Each add reads the array, appends and writes it back, so two overlapping adds could lose a node
// if they were not serialised. Eight at once must all be kept.
TEST_F(CsServerFlow, ParallelContentAddsAllKept) {
    // The file has to exist and hold an array, because an add fails on a missing file.
    orvane->tmp().write(kContent, "[]");
    std::vector<std::thread> threads;
    // The index is captured by value, since the loop variable changes while the threads run. Each
    // thread adds its own name, n0 to n7.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([i] {
            auto r = orvane->cs("POST", "/v1/cs/content/node", fmt::format(R"({{"node_name":"n{}","root_path":"/p"}})", i));
            // EXPECT is enough here: an ASSERT inside the lambda would leave only the lambda and
            // not the test.
            EXPECT_EQ(r.status, 200) << r.body;
        });
    // All threads must finish before the list is read and before the vector is destroyed, which
    // would terminate the process if one were still joinable.
    for (auto& t : threads) t.join();
    // Just the count is checked, because the order of the nodes depends on which request was
    // handled first.
    auto list = boost::json::parse(orvane->cs("GET", "/v1/cs/content/nodes").body).at("list").as_array();
    EXPECT_EQ(list.size(), 8u);
}

}  // namespace
