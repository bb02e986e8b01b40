#include "rs/vlive/relay.h"

#include "common/settings.h"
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
    std::string url = zeri::common::text_of(zeri::common::CONFIG_HTTP_ROOT_PATH);
    url += path;
    fill(url, "{channel_id}", req, "channel_id");
    fill(url, "{plan_id}", req, "plan_id");
    return url;
}

net::Task<net::Response> relay_vplan(const net::Request& req, const VplanRoute& route) {
    std::optional<std::string> body;
    if (route.body != Body::none) {
        auto text = net::text_body(req);
        if (!text) co_return std::move(text.error());
        auto checked = check_body(route.body, *text);
        if (!checked) co_return net::reply_message(400, checked.error());
        // Written again: compact, keys in the order received, every key passed on.
        body = json::compact(*checked);
    }
    Call call{
        .method = route.method,
        .url = vplan_url(req, route.path),
        .body = std::move(body),
        .peer = kConfigServer,
        .log_target = route.log_target,
    };
    auto answer = co_await relay_call(std::move(call));
    co_return action_reply(answer, route);
}

net::Response action_reply(const Answer& answer, const VplanRoute& route) {
    if (answer && route.peer_message && (answer->status == 400 || answer->status == 409)) {
        // The configuration server's own words for a refused plan; anything else is our failure.
        if (auto refusal = peer_refusal(answer->body)) {
            boost::json::object envelope;
            envelope["code"] = refusal->code;
            envelope["message"] = refusal->message;
            return net::reply_json(answer->status, envelope);
        }
        return net::reply_message(500, route.failed);
    }
    if (auto refusal = refusal_of(answer, route.kept, route.failed)) return std::move(*refusal);
    return net::reply_message(200, route.ok);
}

std::expected<boost::json::value, net::Response> answer_json(const Answer& answer, std::string_view failed,
                                                             std::string_view not_json) {
    const KeptStatus none[] = {{}};
    if (auto refusal = refusal_of(answer, none, failed)) return std::unexpected(std::move(*refusal));
    auto body = json::parse(answer->body);
    if (!body) return std::unexpected(net::reply_message(500, not_json));
    return std::move(*body);
}

net::Task<Answer> ask_vplan(const net::Request& req, std::string_view path, std::string_view log_target) {
    Call call{
        .method = net::GET,
        .url = vplan_url(req, path),
        .body = std::nullopt,
        .peer = kConfigServer,
        .log_target = log_target,
    };
    co_return co_await relay_call(std::move(call));
}

}  // namespace zeri::rs::vlive
