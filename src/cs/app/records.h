// Requests, replies and handlers of the routes that create, read, delete and list applications.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "net/http.h"

namespace zeri::cs::app {

// Body of POST /v1/cs/app. Only the name is stored; the words pick the template.
struct LiveApp {
    std::string app_name;
    std::string source_type;
    std::optional<std::string> app_type;  // null and absent alike
};

// Query of GET /v1/cs/apps; absent means "live".
struct TypeQuery {
    std::optional<std::string> type;
};

struct AppNameCreated {
    std::string name;
    std::string app_type;
    std::string source_type;
    std::string created;
};

struct ListMessage {
    std::uint16_t code = 200;
    std::vector<AppNameCreated> list;
};

net::Task<net::Response> add_app(net::Request& req);
net::Task<net::Response> delete_app(net::Request& req);
net::Task<net::Response> get_app_info(net::Request& req);
net::Task<net::Response> get_app_list(net::Request& req);

}  // namespace zeri::cs::app

ZERI_JSON_DESCRIBE(zeri::cs::app::LiveApp, app_name, source_type, app_type);
ZERI_JSON_DESCRIBE(zeri::cs::app::TypeQuery, type);
ZERI_JSON_DESCRIBE(zeri::cs::app::AppNameCreated, name, app_type, source_type, created);
ZERI_JSON_DESCRIBE(zeri::cs::app::ListMessage, code, list);
