/*
 * Saves the device-side GB28181 settings by handing the request and kSpec to save_settings. Each
 * row ties a body key to a path in the stored document, here always below local: external_sip_port
 * goes to local.sip.external_port, for instance. Most integer limits are not written as numbers
 * but taken from the LocalConfig, SipServer or MediaServer field that the row names, so they stay
 * tied to the config types.
 */
#include "cs/server/gb28181.h"
#include "cs/server/handlers.h"
#include "gb28181/config/config.h"
#include "logger/log.h"

namespace zeri::cs::server {
ZLOG_TARGET("zeri::cs::server::save_gb28181");

namespace {
using gb28181::config::LocalConfig;
using gb28181::config::MediaServer;
using gb28181::config::SipServer;

// Body keys are the console's names; the file keys are the gateway's (sip_debug is is_debug).
const Row kRows[] = {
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
// Made by the same helper as the spec in save_gb28181_super, with its own log target and rows. It
// must stay below both of them, since it reads them when it is initialised.
const SaveSpec kSpec = gb28181_save_spec(kLogTarget, kRows);
}  // namespace

net::Task<net::Response> save_gb28181(net::Request& req) { co_return save_settings(req, kSpec); }

}  // namespace zeri::cs::server
