#include "rs/relay.h"

#include <chrono>

#include "common/settings.h"
#include "core/json.h"
#include "logger/log.h"
#include "net/url.h"
#include "util/names.h"

ZLOG_TARGET("zeri::rs::relay")

namespace zeri::rs {

namespace {
constexpr std::chrono::seconds kPeerDeadline{7};
}  // namespace

net::Task<Answer> relay_call(Call c) {
    net::ClientRequest req{
        .method = c.method,
        .url = std::move(c.url),
        // an empty body still carries the JSON content type, which the peers expect on every verb
        .json_body = c.body ? std::move(c.body) : std::optional<std::string>(std::string()),
        .connection_close = c.connection_close,
        .deadline = kPeerDeadline,
        .peer = c.peer,
        .warn_peer = c.warn_peer,
        .omit_verb = c.omit_verb,
        .info_after_send = std::move(c.info_after_send),
        .log_target = c.log_target,
    };
    co_return co_await net::send(std::move(req));
}

std::string segment(std::string_view name) { return net::encode_segment(name); }

std::string config_app_url(std::string_view app, std::string_view tail) {
    std::string url = zeri::common::text_of(zeri::common::CONFIG_HTTP_ROOT_PATH) + "v1/cs/apps/" + segment(app);
    if (!tail.empty()) {
        url += '/';
        url += tail;
    }
    return url;
}

std::string engine_streams_url(std::string_view app, std::optional<std::string_view> stream, std::string_view tail) {
    std::string url =
        zeri::common::text_of(zeri::common::ENGINE_HTTP_ROOT_PATH) + "v1/applications/" + segment(app) + "/streams";
    if (stream) {
        url += '/';
        url += segment(*stream);
    }
    url += tail;
    return url;
}

std::optional<std::string> path_name(const net::Request& req, std::string_view key) {
    std::string name = net::percent_decode(req.param(key));
    if (!util::is_valid_name(name)) return std::nullopt;
    return name;
}

std::optional<PathNames> path_names(const net::Request& req, std::string_view item_key) {
    auto app = path_name(req, "app_name");
    auto item = path_name(req, item_key);
    if (!app || !item) return std::nullopt;
    return PathNames{std::move(*app), std::move(*item)};
}

std::optional<net::Response> refusal_of(const Answer& answer, std::span<const KeptStatus> kept,
                                        std::string_view failed) {
    if (!answer) return net::reply_message(500, kNetworkException);
    if (answer->status == 200) return std::nullopt;
    for (const auto& k : kept)
        if (k.status != 0 && k.status == answer->status) return net::reply_message(k.status, k.text);
    return net::reply_message(500, failed);
}

net::Response reply_action(const Answer& answer, const ActionTexts& texts) {
    const KeptStatus kept[] = {{404, texts.not_found}, {texts.conflict ? 409u : 0u, texts.conflict.value_or("")}};
    if (auto refusal = refusal_of(answer, kept, texts.failed)) return std::move(*refusal);
    return net::reply_message(200, texts.ok);
}

std::expected<boost::json::value, net::Response> read_answer(const Answer& answer, const ReadTexts& texts) {
    const KeptStatus kept[] = {{404, texts.not_found}};
    if (auto refusal = refusal_of(answer, kept, texts.failed)) return std::unexpected(std::move(*refusal));
    auto body = json::parse(answer->body);
    if (!body) return std::unexpected(net::reply_message(500, texts.not_json));
    return std::move(*body);
}

}  // namespace zeri::rs
