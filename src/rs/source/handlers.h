// Handlers of the REST server's source routes and the follow-up tasks they spawn.
#pragma once
#include <optional>
#include <string>

#include "core/json.h"
#include "net/http.h"

namespace zeri::rs::source {

net::Task<net::Response> add_source(net::Request& req);
net::Task<void> let_engine_start_stream_and_forward(const core::Context& context, std::string app_name,
                                                   std::string source_name);

net::Task<net::Response> edit_source(net::Request& req);
net::Task<void> let_engine_restart_stream_and_forward(const core::Context& context, std::string app_name,
                                                     std::string source_name);

net::Task<net::Response> delete_source(net::Request& req);

// Filters of the source list; absent or empty leaves a filter off.
struct SourceQuery {
    std::optional<std::string> source_name;
    std::optional<std::string> source_url;
};
// Whether a stored source (as the configuration server lists it) passes the filters.
bool keeps(const boost::json::value& element, const SourceQuery& query);
net::Task<net::Response> get_source_list(net::Request& req);

net::Task<net::Response> get(net::Request& req);

net::Task<net::Response> set(net::Request& req);

net::Task<net::Response> start_source(net::Request& req);
// The follow-up task of a started source: its stream's forwards.
net::Task<void> let_engine_start_forward(core::Context ctx, boost::json::object app_doc, std::string app_name,
                                         std::string source_name);

}  // namespace zeri::rs::source

ZERI_JSON_DESCRIBE(zeri::rs::source::SourceQuery, source_name, source_url);
