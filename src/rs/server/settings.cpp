// The server-wide setting relays: each read asks the configuration server and answers its `data`,
// each save checks the body and posts it on. Each is one row of the relay.
#include <array>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/values.h"
#include "common/relay.h"
#include "rs/server/handlers.h"

namespace zeri::rs::server {

namespace {

namespace bj = boost::json;

// A fixed text, so the reply does not show how long the secret is.
constexpr std::string_view kMasked = "******";

// A JSON integer, never a number with a fraction or an exponent.
std::optional<std::uint64_t> whole_number(const bj::value* v) {
    // Null stands for a member the body lacks, so callers can pass the result of at_path straight
    // in.
    if (!v) return std::nullopt;
    if (v->is_uint64()) return v->as_uint64();
    // The sign is tested before the cast, which would turn -1 into 18446744073709551615.
    if (v->is_int64() && v->as_int64() >= 0) return static_cast<std::uint64_t>(v->as_int64());
    return std::nullopt;
}

// 1 and 65535 pass; 0, 65536, 80.5, the text "80" and an absent member do not.
bool is_port(const bj::value* v) {
    const auto n = whole_number(v);
    return n && *n >= 1 && *n <= 65535;
}

// Only asks for a text that is not empty; whether it names a reachable host is not looked at.
bool is_host(const bj::value* v) { return v && v->is_string() && !v->as_string().empty(); }

// For entry "http" this needs {"http":{"host":"a","port":80}}; with either member absent or of the
// wrong kind the whole entry fails.
bool host_and_port(const bj::value& body, std::string_view entry) {
    return is_host(core::at_path(body, {entry, "host"})) && is_port(core::at_path(body, {entry, "port"}));
}

// ---- what a read does to the answer's data ------------------------------------------------
void drop_rest(bj::value& data) {
    // Data that is no object is left as it is and answered unchanged.
    if (auto* o = data.if_object()) json::remove_key(*o, "rest");
}

// The configuration server masks these already; a stored secret must not leave here either way.
void mask_at(bj::value& data, std::initializer_list<std::string_view> path) {
    // Steps down one key at a time and stops without a change when a level is no object or lacks
    // the key, so an answer of another shape passes through unaltered.
    bj::value* v = &data;
    for (auto key : path) {
        auto* o = v->if_object();
        if (!o) return;
        v = o->if_contains(key);
        if (!v) return;
    }
    // An empty password stays empty, so the reader can tell that none is set; "abc" becomes the
    // mask.
    if (v->is_string() && !v->as_string().empty()) *v = kMasked;
}
void mask_local(bj::value& data) { mask_at(data, {"unified_password"}); }
// In this answer the password sits one level down, under `superior`, although the save takes it as
// a flat key.
void mask_cascade(bj::value& data) { mask_at(data, {"superior", "unified_password"}); }

// ---- what a save checks --------------------------------------------------------------------
bool check_tcp_port(const bj::value& b) {
    // All three entries have to be complete: a save with only the rtmp entry is refused.
    if (!host_and_port(b, "http") || !host_and_port(b, "rtmp") || !host_and_port(b, "rtsp")) return false;
    // vod is optional, but a port given for it is a port like the others.
    const auto* vod_port = core::at_path(b, {"vod", "port"});
    // No vod, or {"vod":{}}, passes and {"vod":{"port":0}} fails. A host given for vod is not
    // checked.
    return !vod_port || is_port(vod_port);
}

// `enable` has to be there as a boolean, but false is as good as true; the signal and media
// entries are needed in both cases.
bool check_rtc(const bj::value& b) {
    const auto* enable = core::at_path(b, {"enable"});
    return host_and_port(b, "signal") && host_and_port(b, "media") && enable && enable->is_bool();
}

// There is no upper limit and 0 passes; 7.5, -1 and "7" are refused.
bool check_log_file(const bj::value& b) { return whole_number(core::at_path(b, {"keep_max_days"})).has_value(); }

// Checks the kinds alone: an empty `streams` array or an empty `layout` text passes, and the
// array's elements are not looked at.
bool check_tv_wall(const bj::value& b) {
    const auto* protocol = core::at_path(b, {"protocol"});
    const auto* streams = core::at_path(b, {"streams"});
    const auto* layout = core::at_path(b, {"layout"});
    return protocol && protocol->is_string() && streams && streams->is_array() && layout && layout->is_string();
}

// Only `enable` is checked; whatever else the body holds has no say in the result.
bool check_cloud_upload(const bj::value& b) {
    const auto* enable = core::at_path(b, {"enable"});
    return enable && enable->is_bool();
}

// The flat body keys of the GB28181 saves and what the gateway's reader accepts for each.
enum class Field : std::uint8_t { Bool, Text, Port, PortOrZero, U32 };
// One known body key with the kind its value must have. The name is a view, so it has to come from
// a literal or other lasting text.
struct Key {
    std::string_view name;
    Field kind;
};

bool fits(const bj::value& v, Field kind) {
    switch (kind) {
        case Field::Bool: return v.is_bool();
        case Field::Text: return v.is_string();
        case Field::Port: return is_port(&v);
        case Field::PortOrZero: {
            const auto n = whole_number(&v);
            // Takes 0 as well, which Port refuses; 65536 fails under both.
            return n && *n <= 65535;
        }
        case Field::U32: {
            const auto n = whole_number(&v);
            // The largest value accepted is 4294967295, so the number fits 32 bits without a sign.
            return n && *n <= 0xFFFFFFFFu;
        }
    }
    // Every enumerator returns above; this answers for a value outside the enumeration.
    return false;
}

// An object holding at least one of the configuration's fields, each of its kind; other keys
// travel on untouched.
bool check_fields(const bj::value& b, std::span<const Key> keys) {
    const auto* o = b.if_object();
    if (!o) return false;
    bool any = false;
    for (const auto& k : keys) {
        const auto* v = o->if_contains(k.name);
        // An absent key is no error, so a save may carry just the fields it changes. A key present
        // with null goes on to `fits` and is refused, since no kind accepts null.
        if (!v) continue;
        if (!fits(*v, k.kind)) return false;
        any = true;
    }
    // {"sip_port":5060,"x":1} passes against kLocalKeys. {} and {"x":1} fail because no known key
    // was met, and {"enable":true,"sip_port":0} fails in the loop on the port.
    return any;
}

// The size has to match the list: a larger one would add rows with an empty name and kind Bool, a
// smaller one does not compile. A key left out here is not refused, it just goes unchecked and
// does not count as a known field.
constexpr std::array<Key, 17> kLocalKeys{{
    {"enable", Field::Bool},
    {"sip_debug", Field::Bool},
    {"ondemand", Field::Bool},
    {"app_name", Field::Text},
    {"sip_server_id", Field::Text},
    {"sip_domain_id", Field::Text},
    {"unified_password", Field::Text},
    {"update_channel_interval", Field::U32},
    {"sip_host", Field::Text},
    {"sip_port", Field::Port},
    {"external_sip_host", Field::Text},
    {"external_sip_port", Field::PortOrZero},
    {"media_host", Field::Text},
    {"media_port_range", Field::Text},
    {"external_media_host", Field::Text},
    {"stream_timeout", Field::U32},
    {"packet_dump", Field::Bool},
}};

// The key names differ from the local list for the SIP hosts and ports, so a body with only
// `sip_host` and `sip_port` has no known field here and is refused.
constexpr std::array<Key, 12> kCascadeKeys{{
    {"enable", Field::Bool},
    {"sip_debug", Field::Bool},
    {"super_sip_host", Field::Text},
    {"super_sip_port", Field::Port},
    {"super_server_id", Field::Text},
    {"super_domain_id", Field::Text},
    {"unified_password", Field::Text},
    {"local_sip_host", Field::Text},
    {"local_sip_port", Field::Port},
    {"device_expir_time", Field::U32},
    {"keep_alive_interval", Field::U32},
    {"regist_retry_interval", Field::U32},
}};

// Binds the key list, which gives the check the one-argument form that refused_unless takes as its
// template argument.
bool check_local(const bj::value& b) { return check_fields(b, kLocalKeys); }
bool check_cascade(const bj::value& b) { return check_fields(b, kCascadeKeys); }

// ---- the rows ------------------------------------------------------------------------------
using relay::Row;

// A read answers the configuration server's `data`, changed by `Adjust` first.
template <void (*Adjust)(bj::value&)>
net::Response adjusted_data(bj::value body, const net::Request&, const relay::Texts&) {
    // Taken out before Adjust runs, so the paths in the mask functions start below `data`, not at
    // the top of the answer.
    bj::value data = relay::member(body, "data");
    Adjust(data);
    return net::reply_data(data);
}

// A save refuses a body its check fails with 400 "invalid request!".
template <bool (*Check)(const bj::value&)>
std::optional<std::string_view> refused_unless(const bj::value& body) {
    // No value means the body may be sent on; a text is the reason for refusing it.
    if (Check(body)) return std::nullopt;
    return relay::kInvalidRequest;
}

// Settings hold addresses and secrets: no cache keeps a copy of any reply.
Row read(std::string_view pattern, std::string_view path, std::string_view log_target, std::string_view not_json,
         std::string_view failed, relay::Shape shape = nullptr, std::optional<relay::Connection> connection = std::nullopt) {
    // The shape decides the kind: without one, as for osInfo, the row is Data; with one, as for
    // tcpPort, it is Own and the shape function builds the reply. Setting a shape but leaving the
    // kind at Data would break that pairing.
    return Row{.pattern = pattern,
               .path = path,
               .kind = shape ? relay::Kind::Own : relay::Kind::Data,
               .texts = {.not_json = not_json, .failed = failed},
               .log_target = log_target,
               .shape = shape,
               .cache = relay::Cache::NoStore,
               .connection = connection};
}

Row save(std::string_view pattern, std::string_view path, std::string_view log_target, relay::BodyCheck check,
         std::string_view saved, std::string_view failed, std::optional<relay::Connection> connection = std::nullopt) {
    // Body::Checked and `check` belong together, and each save passes a check. The `saved` text
    // goes in as `ok`, the answer for a 200, whose body is not looked at.
    return Row{.method = net::POST,
               .pattern = pattern,
               .path = path,
               .kind = relay::Kind::Action,
               .texts = {.ok = saved, .failed = failed},
               .log_target = log_target,
               .body = relay::Body::Checked,
               .check = check,
               .cache = relay::Cache::NoStore,
               .connection = connection};
}

// Passed by the rows that ask for a closed connection; the others leave the setting empty. It
// comes last in both helpers, so a read without a shape would have to pass nullptr before it.
constexpr auto kClose = relay::Connection::Close;

// Arguments run pattern, path on the configuration server, log target, then for a read the
// not-JSON text before the failure text, and for a save the check, the success text and the
// failure text. The texts are all string views, so two swapped ones still compile. A read and a
// save may share a pattern because their methods differ. The texts go out to clients, so
// correcting a spelling changes the replies.
const Row kRows[] = {
    read("/v1/server/gb28181", "v1/cs/server/gb28181", "zeri::rs::server::get_gb28181",
         "get setting of GB28181 failed", "get setting of GB28181 failed,internal error", adjusted_data<mask_local>),
    save("/v1/server/gb28181", "v1/cs/server/gb28181", "zeri::rs::server::set_gb28181",
         refused_unless<check_local>, "sava setting of GB28181 success", "sava setting of GB28181 failed,internal error"),
    read("/v1/server/gb28181/super", "v1/cs/server/gb28181/super", "zeri::rs::server::get_gb28181_super",
         "get setting of GB28181 failed", "get setting of GB28181 failed,internal error",
         adjusted_data<mask_cascade>, kClose),
    save("/v1/server/gb28181/super", "v1/cs/server/gb28181/super", "zeri::rs::server::set_gb28181_super",
         refused_unless<check_cascade>, "sava setting of GB28181 success",
         "sava setting of GB28181 failed,internal error"),
    read("/v1/server/tcpPort", "v1/cs/server/tcpPort", "zeri::rs::server::get_tcp_port",
         "get setting of tcp port failed", "get setting of tcp port failed,internal error", adjusted_data<drop_rest>),
    save("/v1/server/tcpPort", "v1/cs/server/tcpPort", "zeri::rs::server::set_tcp_port",
         refused_unless<check_tcp_port>, "sava setting of tcp port success",
         "sava setting of tcp port failed,internal error"),
    read("/v1/server/rtc", "v1/cs/server/rtc", "zeri::rs::server::get_rtc", "get setting of webrtc failed",
         "get setting of webrtc failed,internal error"),
    save("/v1/server/rtc", "v1/cs/server/rtc", "zeri::rs::server::set_rtc", refused_unless<check_rtc>,
         "sava setting of webrtc success", "sava setting of webrtc failed,internal error"),
    read("/v1/server/tvwall/setting", "v1/cs/server/tvwall/setting", "zeri::rs::server::get_tv_wall",
         "get tvwall setting failed", "get tvwall setting failed,internal error"),
    save("/v1/server/tvwall/setting", "v1/cs/server/tvwall/setting", "zeri::rs::server::set_tv_wall",
         refused_unless<check_tv_wall>, "save setting of tv wall success", "save setting of tv wall failed,internal error",
         kClose),
    read("/v1/server/cloudUpload", "v1/cs/server/cloudUpload", "zeri::rs::server::get_cloud_upload_info",
         "get cloud uplaod info failed", "get cloud upload info failed,internal error"),
    save("/v1/server/cloudUpload/setting", "v1/cs/server/cloudUpload/setting", "zeri::rs::server::set_cloud_upload_info",
         refused_unless<check_cloud_upload>, "save setting of cloud upload success",
         "save setting of cloud upload failed,internal error", kClose),
    read("/v1/server/osInfo", "v1/cs/server/osInfo", "zeri::rs::server::os_info", "get os info failed",
         "get os info failed,internal error"),
    save("/v1/server/logFile/setting", "v1/cs/server/logFile/setting", "zeri::rs::server::set_log_info",
         refused_unless<check_log_file>, "save setting of log file success",
         "sava setting of log file failed,internal error"),
};

}  // namespace

// kRows has static storage, so its rows and the literals they view last as long as the routes made
// from them.
std::vector<net::Route> setting_routes() { return relay::entries(relay::kConfigServer, kRows); }

}  // namespace zeri::rs::server
