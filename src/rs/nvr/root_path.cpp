/*
 * Asks the configuration server for an application's record setting and returns data.path from the
 * JSON answer. A failed call, a status other than 200, broken JSON or a missing or non-string
 * field all give nothing, so callers handle one kind of failure.
 */
#include <boost/json.hpp>

#include "rs/nvr/handlers.h"
#include "rs/relay.h"

namespace zeri::rs::nvr {

net::Task<std::optional<std::string>> get_root_path(const core::Context& ctx, std::string app_name,
                                                    std::string_view log_target) {
    Call call{.method = net::GET, .url = config_app_url(ctx, app_name, "record/setting"), .log_target = log_target};
    auto answer = co_await relay::send(relay::kConfigServer, ctx, std::move(call));
    if (!answer || answer->status != 200) co_return std::nullopt;
    boost::system::error_code ec;
    // With the error code, bad JSON is reported through ec instead of thrown.
    const auto doc = boost::json::parse(answer->body, ec);
    if (ec || !doc.is_object()) co_return std::nullopt;
    const auto* data = doc.as_object().if_contains("data");
    if (!data || !data->is_object()) co_return std::nullopt;
    const auto* path = data->as_object().if_contains("path");
    if (!path || !path->is_string()) co_return std::nullopt;
    co_return std::string(path->as_string());
}

}  // namespace zeri::rs::nvr
