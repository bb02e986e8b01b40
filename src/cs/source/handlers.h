// Handlers of the configuration server's source routes.
#pragma once
#include <string>

#include "core/json.h"
#include "net/http.h"

namespace zeri::cs::source {

// Body of POST /v1/cs/apps/{app_name}/source.
struct Source {
    std::string source_name;
    std::string source_url;  // stored as `url`
};

net::Task<net::Response> add_source(net::Request& req);
net::Task<net::Response> edit_source(net::Request& req);
net::Task<net::Response> delete_source(net::Request& req);
net::Task<net::Response> set_source_property(net::Request& req);
net::Task<net::Response> get_source_list(net::Request& req);
net::Task<net::Response> get_source_info(net::Request& req);

}  // namespace zeri::cs::source

ZERI_JSON_DESCRIBE(zeri::cs::source::Source, source_name, source_url);
