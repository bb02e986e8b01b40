/*
 * Saves the cascade side of the GB28181 settings by passing the request and kSpec to
 * save_settings. Flat body keys map to nested paths below cascade: super_sip_port goes to
 * cascade.superior.sip.port and local_sip_port to cascade.local.sip.port, both limited by the same
 * field, SipPeer::port. The body key enable also exists in save_gb28181 but stands for
 * local.enable there, so the route called decides which switch is meant.
 */
#include "cs/server/gb28181.h"
#include "cs/server/handlers.h"
#include "gb28181/config/config.h"
#include "logger/log.h"

namespace zeri::cs::server {
ZLOG_TARGET("zeri::cs::server::save_gb28181_super");

namespace {
using gb28181::config::CascadeConfig;
using gb28181::config::SipPeer;

// The same body names as the device side where they overlap; unified_password is the superior's.
const Row kRows[] = {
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
// Differs from the spec in save_gb28181 only in the two arguments passed.
const SaveSpec kSpec = gb28181_save_spec(kLogTarget, kRows);
}  // namespace

net::Task<net::Response> save_gb28181_super(net::Request& req) { co_return save_settings(req, kSpec); }

}  // namespace zeri::cs::server
