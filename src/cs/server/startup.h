// The engine's start-up configuration: conf/engine.json edited for the engine, with every
// statically pulled application's streams and forwards and the time-shift settings.
#pragma once
#include <boost/json.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.h"

namespace zeri::cs::server {

// conf/engine.json parsed, without `servers`/`rtsp`. A file that cannot be found is logged (the
// system's text alone) before the error is returned; a document that is not an object, or whose
// `servers` is neither object nor null, is an error too.
std::expected<boost::json::object, std::string> get_engine_info();
// conf/server.json parsed, nothing removed (same error-level line when it cannot be found).
std::expected<boost::json::value, std::string> get_server_setting();
// The engine's WebRTC object from conf/webrtc.json; nothing when WebRTC is off or unusable.
std::optional<boost::json::object> get_webrtc_info();
// The engine's proxy setting towards the video-on-demand server at `base_url` (its
// "http://host:port/", "" when unknown): {query_key, paths, target_addr}.
boost::json::object get_proxy_info(std::string_view base_url);
// The host:port the engine proxies video-on-demand requests to, from the vod server's base URL.
std::string proxy_target_addr(std::string_view base_url);

// GET /v1/cs/on_startup
net::Task<net::Response> on_startup(net::Request& req);

}  // namespace zeri::cs::server
