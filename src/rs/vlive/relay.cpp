#include "rs/vlive/relay.h"

#include "core/json.h"
#include "net/extract.h"
#include "net/url.h"

namespace zeri::rs::vlive {

namespace {

void fill(std::string& url, std::string_view placeholder, const net::Request& req, std::string_view key) {
    const auto at = url.find(placeholder);
    if (at == std::string::npos) return;
    url.replace(at, placeholder.size(), segment(net::percent_decode(req.param(key))));
}

}  // namespace

std::string vplan_url(const net::Request& req, std::string_view path) {
    std::string url = req.context->config_root;
    url += path;
    fill(url, "{channel_id}", req, "channel_id");
    fill(url, "{plan_id}", req, "plan_id");
    return url;
}

net::Task<net::Response> relay_vplan(net::Request& req, const VplanRoute& route) {
    co_return co_await relay::run(relay::kConfigServer, route, req);
}

net::Response action_reply(const Answer& answer, const VplanRoute& route) {
    return relay::reply(relay::kConfigServer, route, answer);
}

std::expected<boost::json::value, net::Response> answer_json(const Answer& answer, std::string_view failed,
                                                             std::string_view not_json) {
    return relay::read_json(answer, {.not_json = not_json, .failed = failed});
}

net::Task<Answer> ask_vplan(const net::Request& req, std::string_view path, std::string_view log_target) {
    Call call{
        .method = net::GET,
        .url = vplan_url(req, path),
        .body = std::nullopt,
        .log_target = log_target,
    };
    co_return co_await relay::send(relay::kConfigServer, *req.context, std::move(call));
}

}  // namespace zeri::rs::vlive
