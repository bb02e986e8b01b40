/*
 * Sends single requests to the configuration server and turns their outcome into a reply or an
 * application document. A route awaits ask_config_server and hands the outcome to relay_reply,
 * which maps it by the route's own rule. get_app_info makes the same call but reads the answer
 * itself, and gives failures as text in place of a reply.
 */
#include "rs/app/common.h"

#include "core/json.h"
#include "logger/log.h"
#include "net/url.h"
#include "rs/relay.h"
#include "util/names.h"
#include "util/printable.h"

ZLOG_FILE_TARGET()

namespace zeri::rs::app {

namespace {

constexpr std::string_view kNotExist = "the app is not exist";
constexpr std::string_view kInternal = "internal error";

// The member of a 200 body that the route passes on; null when the body has none.
boost::json::value member_of(const boost::json::value& body, std::string_view key) {
    // A body that is no object and an object without the key both give null, so the caller has to
    // look at the body again to tell them apart.
    if (const auto* obj = body.if_object())
        if (const auto* v = obj->if_contains(key)) return *v;
    return nullptr;
}

}  // namespace

net::Task<Outcome> ask_config_server(const core::Context& ctx, net::Method method, std::string path,
                                     std::optional<std::string> body, std::string_view log_target) {
    // Root and path are joined with no slash added; callers pass paths such as "v1/cs/apps", so
    // the root has to end in one.
    Call call{
        .method = method,
        .url = ctx.config_root + path,
        .body = std::move(body),
        .log_target = log_target,
    };
    co_return co_await relay::send(relay::kConfigServer, ctx, std::move(call));
}

net::Response relay_reply(const Outcome& outcome, const RelayRule& rule) {
    return relay::reply(relay::kConfigServer, rule, outcome);
}

std::optional<std::string> app_name_param(const net::Request& req) { return path_name(req, "app_name"); }

net::Task<std::expected<boost::json::object, std::string>> get_app_info(const core::Context& context,
                                                                       std::string app_name) {
    // "..", "a/b" and the like would address another route of the configuration server
    if (!util::is_valid_name(app_name)) co_return std::unexpected(std::string(kNotExist));

    auto answer = co_await ask_config_server(context, net::GET, "v1/cs/apps/" + net::encode_segment(app_name),
                                             std::nullopt, kLogTarget);
    if (!answer) co_return std::unexpected(std::string(kInternal));
    if (answer->status != 200) co_return std::unexpected(std::string(answer->status == 404 ? kNotExist : kInternal));
    auto body = json::parse(answer->body);
    if (!body) co_return std::unexpected(std::string(kInternal));

    // Stays empty when the body is null or its data is absent or null: the result then holds just
    // the name. A body such as [1] has null data too, but is neither object nor null, so it fails
    // below.
    boost::json::object doc;
    const auto data = member_of(*body, "data");
    if (const auto* obj = data.if_object()) {
        doc = *obj;
    } else if (!data.is_null() || !(body->is_object() || body->is_null())) {
        // callers need an object; anything else is no application document
        ZLOG_ERROR("the configuration of application {} is not a JSON object", util::printable(app_name));
        co_return std::unexpected(std::string(kInternal));
    }
    // replaced in place when stored, appended last otherwise
    doc["name"] = app_name;
    co_return doc;
}

}  // namespace zeri::rs::app
