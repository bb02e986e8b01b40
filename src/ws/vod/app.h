// What the console's video-on-demand routes share: the application their path names.
#pragma once
#include <string>
#include <string_view>

#include "common/registry.h"
#include "net/http.h"

namespace zeri::ws::vod {

// The `app_name` path parameter. Clients percent-encode names into paths; decoded, "%2E%2E" meets
// the name check as "..".
std::string app_param(const net::Request& req);

// The registry's current document of a video-on-demand application, held; null when the name
// fails the name check, names no application or one of another type. A miss is warned as
// `warning_prefix` and the name (escaped when it failed the check) under `log_target`.
common::AppRegistry::Version find_vod_app(std::string_view name, std::string_view warning_prefix,
                                          std::string_view log_target);

}  // namespace zeri::ws::vod
