#include "rs/app/common.h"

#include <chrono>

#include "common/json.h"
#include "common/settings.h"
#include "logger/log.h"
#include "net/client.h"
#include "net/url.h"

ZLOG_TARGET("zeri::rs::app::common")

namespace zeri::rs::app::common {

net::Task<std::expected<boost::json::object, std::string>> get_app_info(std::string app_name) {
    net::ClientRequest req{
        .method = net::GET,
        .url = zeri::common::text_of(zeri::common::CONFIG_HTTP_ROOT_PATH) + "v1/cs/apps/" +
               net::encode_segment(app_name),
        .deadline = std::chrono::seconds(7),
        .peer = "Orvane Config Server",
        .log_target = kLogTarget,
    };
    auto answer = co_await net::send(std::move(req));
    if (!answer) co_return std::unexpected(std::string("internal error"));
    if (answer->status != 200) {
        co_return std::unexpected(std::string(answer->status == 404 ? "the app is not exist" : "internal error"));
    }
    auto body = json::parse(answer->body);
    if (!body) co_return std::unexpected(std::string("internal error"));

    boost::json::object doc;
    if (auto* top = body->if_object()) {
        if (auto it = top->find("data"); it != top->end()) {
            if (auto* data = it->value().if_object()) {
                doc = *data;
            } else if (!it->value().is_null()) {
                // only an object can be an application document
                ZLOG_ERROR("the data of application {:?} is not a JSON object", app_name);
                co_return std::unexpected(std::string("internal error"));
            }
        }
    } else if (!body->is_null()) {
        ZLOG_ERROR("the answer for application {:?} is not a JSON object", app_name);
        co_return std::unexpected(std::string("internal error"));
    }
    doc["name"] = app_name;
    co_return doc;
}

}  // namespace zeri::rs::app::common
