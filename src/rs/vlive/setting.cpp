#include "logger/log.h"
#include "rs/vlive/handlers.h"
#include "rs/vlive/relay.h"

ZLOG_FILE_TARGET()

namespace zeri::rs::vlive {

// The broadcast directory; the configuration server's `data` in an envelope of our own.
net::Task<net::Response> get_setting(net::Request& req) {
    auto answer = co_await ask_vplan(req, "v1/cs/vplan/setting", kLogTarget);
    if (!answer) co_return std::move(answer.error());
    co_return setting_reply(*answer);
}

net::Response setting_reply(const Answer& answer) {
    // every status but 200 is a failure here, 404 included
    auto body = answer_json(answer, "get setting of virtual broadcast plan failed,internal error",
                            "get setting of virtual broadcast plan failed");
    if (!body) return std::move(body.error());
    const auto* obj = body->if_object();
    const auto* data = obj ? obj->if_contains("data") : nullptr;
    return net::reply_data(data ? *data : boost::json::value(nullptr));
}

}  // namespace zeri::rs::vlive
