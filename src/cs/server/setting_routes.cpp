// The server-wide setting routes: one read and one save per setting, each a row of data for the
// engines in settings.h. Every route logs under the target it has always used.
#include <span>
#include <string_view>

#include "core/values.h"
#include "cs/server/routes.h"
#include "cs/server/settings.h"
#include "gb28181/gateway.h"

namespace zeri::cs::server {

namespace {

// ---- what the reads answer --------------------------------------------------------------------
boost::json::value whole(const boost::json::value& doc) { return doc; }
// Answers the section as stored, entries that no row of kTcpPortRows edits included. A file
// without `servers` answers null, because section_of yields a null value for a missing key.
boost::json::value servers(const boost::json::value& doc) { return section_of(doc, "servers"); }
boost::json::value log_file(const boost::json::value& doc) { return section_of(doc, "log_file"); }

// Only the switch; the upload address stays out of the reply.
boost::json::value cloud_upload(const boost::json::value& doc) {
    // Builds a fresh object instead of copying the section, so a key added to `cloud_upload` later
    // does not reach the reply by itself. A file without the switch answers {"enable": false}.
    return boost::json::object{{"enable", core::bool_at(doc, {"cloud_upload", "enable"}).value_or(false)}};
}

// Works on its own copy of the section, so masking changes the reply and not the parsed document.
// A stored password `abc` goes out as `******`, while an empty one stays empty, so the reply still
// shows whether a password is set.
boost::json::value gb28181_local(const boost::json::value& doc) {
    auto local = section_of(doc, "local");
    // The path starts inside the section already taken out, so it has no leading `local`. The mask
    // pairs with the secret flag of the unified_password row: a client may post the reply back as
    // it came, and fits() then skips that row and keeps the stored password.
    mask_secret(local, {"unified_password"});
    return local;
}

boost::json::value gb28181_cascade(const boost::json::value& doc) {
    auto cascade = section_of(doc, "cascade");
    // The password sits one level deeper here, under `superior`. This path must follow the file
    // path of the unified_password row in kGb28181CascadeRows, less the leading `cascade`; with a
    // path that finds nothing, mask_secret does nothing and the stored text would be answered.
    mask_secret(cascade, {"superior", "unified_password"});
    return cascade;
}

// ---- engine.json: TCP ports, cloud upload ------------------------------------------------------
// Entry by entry in this order, host before port: a document without `servers` grows that way.
const Row kTcpPortRows[] = {
    {{"http", "host"}, Kind::Text, {"servers", "http", "host"}},
    {{"http", "port"}, Kind::Integer, {"servers", "http", "port"}, kPortLimit},
    {{"rtmp", "host"}, Kind::Text, {"servers", "rtmp", "host"}},
    {{"rtmp", "port"}, Kind::Integer, {"servers", "rtmp", "port"}, kPortLimit},
    {{"vod", "host"}, Kind::Text, {"servers", "vod", "host"}},
    {{"vod", "port"}, Kind::Integer, {"servers", "vod", "port"}, kPortLimit},
    {{"rtsp", "host"}, Kind::Text, {"servers", "rtsp", "host"}},
    {{"rtsp", "port"}, Kind::Integer, {"servers", "rtsp", "port"}, kPortLimit},
};

// With missing_warning empty, a failed status check logs the system's message as an error. With
// read_failed_log empty, a file that passes that check but cannot be read answers 500 "internal
// error" without a log line.
const SettingRead kTcpPortRead{
    .file = "engine.json",
    .log_target = "zeri::cs::server::get_tcp_port",
    .missing_reply = "get setting of tcp port fail",
    .missing_warning = {},
    .read_failed_log = {},
    .parse_failed_log = "meet error when parse engine info config file : ",
    .answer = servers,
};

// Refuse means the file must exist and parse, as the rows cover a small part of engine.json and a
// file rebuilt from them would lose the rest. A port of 70000 is over kPortLimit (65535) and
// answers 400 before the file is opened. The `vod` and `rtsp` entries saved here stay in the file,
// but the start-up reply leaves them out.
const SettingSave kTcpPortSave{
    .file = "engine.json",
    .log_target = "zeri::cs::server::save_tcp_port",
    .rows = kTcpPortRows,
    .when_missing = WhenMissing::Refuse,
    .missing_reply = "save setting of tcp port fail",
    .read_failed_log = "meet error when try to read engine config file : ",
    .parse_failed_log = "meet error when parse engine config file : ",
    .write_failed = "save tcp and port setting fail,internal error",
    .replace_failed = {},
    .saved = "success to save tcp and port setting!",
};

// A url in the body has no row, so it is ignored and the stored one stays. That stored url is what
// the start-up reply hands out as `upload_url` while the switch is on.
const Row kCloudUploadRows[] = {
    {{"enable"}, Kind::Bool, {"cloud_upload", "enable"}},
};

// Shares engine.json with the TCP port read, but answers the reduced object of cloud_upload()
// instead of the stored section.
const SettingRead kCloudUploadRead{
    .file = "engine.json",
    .log_target = "zeri::cs::server::get_cloud_upload_info",
    .missing_reply = "get cloud upload info fail",
    .missing_warning = {},
    .read_failed_log = {},
    .parse_failed_log = "meet error when parse engine info config file : ",
    .answer = cloud_upload,
};

// Both saves on engine.json lock by the file's path and write back the whole document, so saving
// the switch keeps the ports and the other way round. A body without a boolean `enable` changes
// nothing and still gets the success reply.
const SettingSave kCloudUploadSave{
    .file = "engine.json",
    .log_target = "zeri::cs::server::save_cloud_upload_info",
    .rows = kCloudUploadRows,
    .when_missing = WhenMissing::Refuse,
    .missing_reply = "save setting of cloud upload fail",
    .read_failed_log = "meet error when try to read engine config file : ",
    .parse_failed_log = "meet error when parse engine config file : ",
    .write_failed = "save cloud upload setting fail,internal error",
    .replace_failed = {},
    .saved = "success to save cloud upload setting!",
};

// ---- server.json: log files ----------------------------------------------------------------------
const Row kLogFileRows[] = {
    {{"keep_max_days"}, Kind::Integer, {"log_file", "keep_max_days"}},
};

// The reply holds the full `log_file` section, while the matching save edits keep_max_days alone;
// other keys of the section can be seen here but not changed.
const SettingRead kLogFileRead{
    .file = "server.json",
    .log_target = "zeri::cs::server::get_log_info",
    .missing_reply = "get log info fail",
    .missing_warning = {},
    .read_failed_log = {},
    .parse_failed_log = "meet error when parse server info config file : ",
    .answer = log_file,
};

// Refuse matters here too: server.json also holds the `engine_server` entry that start-up passes
// on, and a file rebuilt from the one row would not have it.
const SettingSave kLogFileSave{
    .file = "server.json",
    .log_target = "zeri::cs::server::save_log_info",
    .rows = kLogFileRows,
    .when_missing = WhenMissing::Refuse,
    .missing_reply = "save setting of log file fail",
    .read_failed_log = "meet error when try to read server config file : ",
    .parse_failed_log = "meet error when parse server config file : ",
    .write_failed = "save log file setting fail,internal error",
    .replace_failed = {},
    .saved = "success to save log file setting!",
};

// ---- webrtc.json ---------------------------------------------------------------------------------
// web_paths is the engine's and never edited here.
const Row kWebrtcRows[] = {
    {{"enable"}, Kind::Bool, {"enable"}},
    {{"signal", "host"}, Kind::Text, {"signal", "host"}},
    {{"signal", "port"}, Kind::Integer, {"signal", "port"}, kPortLimit},
    {{"media", "host"}, Kind::Text, {"media", "host"}},
    {{"media", "port"}, Kind::Integer, {"media", "port"}, kPortLimit},
    {{"media", "external_host"}, Kind::Text, {"media", "external_host"}},
    {{"use_embed_cert"}, Kind::Bool, {"use_embed_cert"}},
    {{"use_embed_demo"}, Kind::Bool, {"use_embed_demo"}},
    {{"cert_file"}, Kind::Text, {"cert_file"}},
    {{"private_key_file"}, Kind::Text, {"private_key_file"}},
};

// `whole` answers the root of the file, so web_paths is part of the reply although no row edits
// it.
const SettingRead kWebrtcRead{
    .file = "webrtc.json",
    .log_target = "zeri::cs::server::get_rtc",
    .missing_reply = "get setting of webrtc fail",
    .missing_warning = {},
    .read_failed_log = {},
    .parse_failed_log = "meet error when parse webrtc info config file : ",
    .answer = whole,
};

// Create starts from {} when the file is missing, so the result holds just the rows the body
// fills. A first save of {"enable": true} succeeds, but get_webrtc_info then finds no hosts and
// ports and leaves WebRTC out until they are saved as well. The missing and read texts are empty
// because load_for_save uses them for Refuse alone. An unparsable file is logged as a warning and
// copied to webrtc.json.bak before it is replaced.
const SettingSave kWebrtcSave{
    .file = "webrtc.json",
    .log_target = "zeri::cs::server::save_rtc",
    .rows = kWebrtcRows,
    .when_missing = WhenMissing::Create,
    .missing_reply = {},
    .read_failed_log = {},
    .parse_failed_log = "meet error when parse webrtc config file : ",
    .write_failed = "save webrtc setting fail,internal error",
    .replace_failed = {},
    .saved = "success to save webrtc setting!",
};

// ---- tvwall.json ---------------------------------------------------------------------------------
const Row kTvWallRows[] = {
    {{"protocol"}, Kind::Text, {"protocol"}},
    {{"layout"}, Kind::Text, {"layout"}},
    {{"streams"}, Kind::Array, {"streams"}},
    {{"ratio"}, Kind::Text, {"ratio"}},
};

// A missing wall file is logged as a warning with this text instead of the system's error, yet the
// reply is still a 500 with missing_reply. A read failure gets its own log line here, unlike in
// the other reads of this table.
const SettingRead kTvWallRead{
    .file = "tvwall.json",
    .log_target = "zeri::cs::server::get_tv_wall",
    .missing_reply = "get tv wall setting info fail",
    .missing_warning = "Can not find the TV Wall Config file,skip it",
    .read_failed_log = "meet error when read tv wall config file : ",
    .parse_failed_log = "meet error when parse tv wall setting config file : ",
    .answer = whole,
};

// An unparsable file is replaced without a log line, since parse_failed_log is empty, but its text
// still goes to tvwall.json.bak. replace_failed is answered when the write or the backup fails
// while the file is being replaced, write_failed when an existing document was edited. `streams`
// is swapped as a whole array: its row checks that the value is an array, not what is in it.
const SettingSave kTvWallSave{
    .file = "tvwall.json",
    .log_target = "zeri::cs::server::save_tv_wall",
    .rows = kTvWallRows,
    .when_missing = WhenMissing::Create,
    .missing_reply = {},
    .read_failed_log = {},
    .parse_failed_log = {},
    .write_failed = "save tv wall setting fail,internal error",
    .replace_failed = "save save tv wall setting fail,internal error",
    .saved = "success to save tv wall setting!",
};

// ---- gb28181.json: the gateway (`local`) and the cascade to a superior share one file and its texts
SettingRead gb28181_read(std::string_view log_target, boost::json::value (*answer)(const boost::json::value&)) {
    // Keeps log_target as a view, so callers must pass text that lives as long as the setting,
    // such as a literal. `answer` picks the section, and with it the masking; the rest is the same
    // for both reads.
    return SettingRead{
        .file = "gb28181.json",
        .log_target = log_target,
        .missing_reply = "get setting of GB28181 fail",
        .missing_warning = {},
        .read_failed_log = {},
        .parse_failed_log = "meet error when parse gb28181 info config file : ",
        .answer = answer,
    };
}

// The result holds a span on the rows, and each Row holds initializer lists that view arrays
// living as long as the table. The rows must therefore stay named constants; a table built on the
// fly would leave the save pointing at dead memory.
SettingSave gb28181_save(std::string_view log_target, std::span<const Row> rows) {
    // Refuse keeps one half of the gateway's setup from being written without the other: each save
    // edits its own section of a document that was read in full.
    return SettingSave{
        .file = "gb28181.json",
        .log_target = log_target,
        .rows = rows,
        .when_missing = WhenMissing::Refuse,
        .missing_reply = "save setting of GB28181 fail",
        .read_failed_log = "meet error when try to read gb28181 config file : ",
        .parse_failed_log = "meet error when parse gb28181 config file : ",
        .write_failed = "save GB28181 setting fail,internal error",
        .replace_failed = {},
        .saved = "success to save GB28181 setting!",
    };
}

using gb28181::config::CascadeConfig;
using gb28181::config::LocalConfig;
using gb28181::config::MediaServer;
using gb28181::config::SipPeer;
using gb28181::config::SipServer;

// Body keys are the console's names; the file keys are the gateway's (sip_debug is is_debug).
const Row kGb28181LocalRows[] = {
    {{"enable"}, Kind::Bool, {"local", "enable"}},
    {{"sip_debug"}, Kind::Bool, {"local", "is_debug"}},
    {{"ondemand"}, Kind::Bool, {"local", "ondemand"}},
    {{"app_name"}, Kind::Text, {"local", "app_name"}},
    {{"sip_server_id"}, Kind::Text, {"local", "server_id"}},
    {{"sip_domain_id"}, Kind::Text, {"local", "domain_id"}},
    {{"unified_password"}, Kind::Text, {"local", "unified_password"}, kNoLimit, true},
    {{"update_channel_interval"}, Kind::Integer, {"local", "update_channel_interval"},
     field_limit(&LocalConfig::update_channel_interval)},
    {{"sip_host"}, Kind::Text, {"local", "sip", "host"}},
    {{"sip_port"}, Kind::Integer, {"local", "sip", "port"}, field_limit(&SipServer::port)},
    {{"external_sip_host"}, Kind::Text, {"local", "sip", "external_host"}},
    {{"external_sip_port"}, Kind::Integer, {"local", "sip", "external_port"}, field_limit(&SipServer::external_port)},
    {{"media_host"}, Kind::Text, {"local", "media", "host"}},
    {{"media_port_range"}, Kind::Text, {"local", "media", "port_range"}},
    {{"external_media_host"}, Kind::Text, {"local", "media", "external_host"}},
    {{"stream_timeout"}, Kind::Integer, {"local", "media", "stream_timeout"}, field_limit(&MediaServer::stream_timeout)},
    {{"packet_dump"}, Kind::Bool, {"local", "media", "packet_dump"}},
};

// The same body names as the device side where they overlap; unified_password is the superior's.
const Row kGb28181CascadeRows[] = {
    {{"enable"}, Kind::Bool, {"cascade", "enable"}},
    {{"sip_debug"}, Kind::Bool, {"cascade", "is_debug"}},
    {{"super_sip_host"}, Kind::Text, {"cascade", "superior", "sip", "host"}},
    {{"super_sip_port"}, Kind::Integer, {"cascade", "superior", "sip", "port"}, field_limit(&SipPeer::port)},
    {{"super_server_id"}, Kind::Text, {"cascade", "superior", "server_id"}},
    {{"super_domain_id"}, Kind::Text, {"cascade", "superior", "domain_id"}},
    {{"unified_password"}, Kind::Text, {"cascade", "superior", "unified_password"}, kNoLimit, true},
    {{"local_sip_host"}, Kind::Text, {"cascade", "local", "sip", "host"}},
    {{"local_sip_port"}, Kind::Integer, {"cascade", "local", "sip", "port"}, field_limit(&SipPeer::port)},
    {{"device_expir_time"}, Kind::Integer, {"cascade", "device_expir_time"}, field_limit(&CascadeConfig::device_expir_time)},
    {{"keep_alive_interval"}, Kind::Integer, {"cascade", "keep_alive_interval"},
     field_limit(&CascadeConfig::keep_alive_interval)},
    {{"regist_retry_interval"}, Kind::Integer, {"cascade", "regist_retry_interval"},
     field_limit(&CascadeConfig::regist_retry_interval)},
};

const SettingRead kGb28181LocalRead = gb28181_read("zeri::cs::server::get_gb28181", gb28181_local);
// Edits `local` alone. The cascade save works on the same path, so both take the same file lock
// and neither writes back a stale copy of the other's section.
const SettingSave kGb28181LocalSave = gb28181_save("zeri::cs::server::save_gb28181", kGb28181LocalRows);
const SettingRead kGb28181CascadeRead = gb28181_read("zeri::cs::server::get_gb28181_super", gb28181_cascade);
// The body name unified_password is shared with the local save, but this table stores it under
// cascade.superior, so the two passwords stay apart.
const SettingSave kGb28181CascadeSave = gb28181_save("zeri::cs::server::save_gb28181_super", kGb28181CascadeRows);

}  // namespace

// Pairs each path with a handler that read_route or save_route builds. The handlers keep
// references to the constants above and not copies, so a setting passed here must have static
// lifetime; a temporary would dangle once the table is built. A new setting needs its rows, its
// two constants and its two entries here. The read and save paths may differ, as with logInfo and
// logFile/setting.
std::vector<net::Route> setting_routes() {
    return {
        {net::GET, "/v1/cs/server/tcpPort", read_route(kTcpPortRead)},
        {net::POST, "/v1/cs/server/tcpPort", save_route(kTcpPortSave)},
        {net::GET, "/v1/cs/server/gb28181", read_route(kGb28181LocalRead)},
        {net::POST, "/v1/cs/server/gb28181", save_route(kGb28181LocalSave)},
        {net::GET, "/v1/cs/server/gb28181/super", read_route(kGb28181CascadeRead)},
        {net::POST, "/v1/cs/server/gb28181/super", save_route(kGb28181CascadeSave)},
        {net::GET, "/v1/cs/server/logInfo", read_route(kLogFileRead)},
        {net::POST, "/v1/cs/server/logFile/setting", save_route(kLogFileSave)},
        {net::GET, "/v1/cs/server/cloudUpload", read_route(kCloudUploadRead)},
        {net::POST, "/v1/cs/server/cloudUpload/setting", save_route(kCloudUploadSave)},
        {net::GET, "/v1/cs/server/tvwall/setting", read_route(kTvWallRead)},
        {net::POST, "/v1/cs/server/tvwall/setting", save_route(kTvWallSave)},
        {net::GET, "/v1/cs/server/rtc", read_route(kWebrtcRead)},
        {net::POST, "/v1/cs/server/rtc", save_route(kWebrtcSave)},
    };
}

}  // namespace zeri::cs::server
