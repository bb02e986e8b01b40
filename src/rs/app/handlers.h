// Handlers of the REST application routes: create, delete, list (the six settings are rows of
// setting_family.h).
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "net/http.h"

namespace zeri::rs::app {

// `delete` is a keyword, so the three handlers sit in this namespace itself.
net::Task<net::Response> add_app(net::Request& req);
net::Task<net::Response> delete_app(net::Request& req);
net::Task<net::Response> get_app_list(net::Request& req);
// Tells the engine to drop the application; one attempt, the outcome only logged.
net::Task<void> let_engine_delete_app(core::Context ctx, std::string app_name);

// True for the source types an application may be created with.
bool is_supported_source_type(std::string_view source_type);

// Query of GET /v1/apps; absent means "live".
struct TypeQuery {
    std::optional<std::string> type;
};

}  // namespace zeri::rs::app

ZERI_JSON_DESCRIBE(zeri::rs::app::TypeQuery, type);
