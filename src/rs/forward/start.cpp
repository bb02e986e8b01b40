#include <vector>

#include "logger/log.h"
#include "rs/app/common.h"
#include "rs/forward/common.h"
#include "rs/forward/handlers.h"
#include "rs/relay.h"

ZLOG_TARGET("zeri::rs::forward::start")

namespace zeri::rs::forward::start {

net::Task<net::Response> start_forward(net::Request& req) {
    constexpr std::string_view kNotFound = "the app or stream referred is not exist!";
    constexpr std::string_view kInvalid = "invalid forward info!";
    auto app = relay::path_name(req, "app_name");
    auto forward = relay::path_name(req, "forward_name");
    if (!app || !forward) co_return net::reply_message(404, kNotFound);

    auto app_doc = co_await app::common::get_app_info(*app);
    if (!app_doc) co_return net::reply_message(500, "can not read the app info!");
    auto record = co_await common::get_forward_info(*app, *forward);
    if (!record) co_return net::reply_message(500, "can not read the forward info!");

    std::string stream_name;
    if (const auto* doc = record->if_object()) {
        if (auto it = doc->find("stream_name"); it != doc->end() && it->value().is_string())
            stream_name = it->value().get_string();
    }
    if (stream_name.empty()) co_return net::reply_message(500, kInvalid);
    if (!common::adapter_forward_to_engine(*forward, *record)) {
        ZLOG_ERROR("the stored forward {} cannot be turned into an engine forward", *forward);
        co_return net::reply_message(500, kInvalid);
    }

    std::vector<boost::json::value> entries;
    entries.push_back(std::move(*record));
    // an engine that cannot be reached is folded into this route's own failure text
    switch (co_await common::post_engine_forwards(std::move(*app_doc), std::move(stream_name), std::move(entries))) {
        case 200: co_return net::reply_message(200, "start forward success!");
        case 404: co_return net::reply_message(404, kNotFound);
        default: co_return net::reply_message(500, "start forward fail,Internal error!");
    }
}

}  // namespace zeri::rs::forward::start
