// Application lookup shared by the REST routes that need an application's settings first.
#pragma once
#include <boost/json.hpp>
#include <expected>
#include <string>
#include <string_view>

#include "net/http.h"

namespace zeri::rs::app::common {

// The application's configuration document from the configuration server, with `name` set to
// `app_name`. Failure texts: "the app is not exist" (404) or "internal error" (anything else);
// callers only log them. The name is percent-encoded into the URL.
net::Task<std::expected<boost::json::object, std::string>> get_app_info(std::string app_name);

}  // namespace zeri::rs::app::common
