/*
 * Builds the URLs for the configuration server and the engine, takes names out of request paths,
 * and passes relay answers on to the common reply code. Names are percent-decoded and checked on
 * the way in, then encoded again by segment when a URL is put together.
 */
#include "rs/relay.h"

#include "core/json.h"
#include "logger/log.h"
#include "net/url.h"
#include "util/names.h"

ZLOG_FILE_TARGET()

namespace zeri::rs {

std::string segment(std::string_view name) { return net::encode_segment(name); }

std::string config_app_url(const core::Context& ctx, std::string_view app, std::string_view tail) {
    std::string url = ctx.config_root + "v1/cs/apps/" + segment(app);
    if (!tail.empty()) {
        // The tail goes in as it stands, so a caller encodes any name inside it first.
        url += '/';
        url += tail;
    }
    return url;
}

std::string engine_streams_url(const core::Context& ctx, std::string_view app, std::optional<std::string_view> stream,
                               std::string_view tail) {
    std::string url = ctx.engine_root + "v1/applications/" + segment(app) + "/streams";
    if (stream) {
        url += '/';
        url += segment(*stream);
    }
    // No slash is added here, unlike in config_app_url: the tail brings its own separator.
    url += tail;
    return url;
}

std::optional<std::string> path_name(const net::Request& req, std::string_view key) {
    std::string name = net::percent_decode(req.param(key));
    // Checked after decoding, so %2F is judged as the slash it stands for.
    if (!util::is_valid_name(name)) return std::nullopt;
    return name;
}

std::optional<PathNames> path_names(const net::Request& req, std::string_view item_key) {
    auto app = path_name(req, "app_name");
    auto item = path_name(req, item_key);
    if (!app || !item) return std::nullopt;
    return PathNames{std::move(*app), std::move(*item)};
}

net::Response reply_action(const Answer& answer, const relay::Texts& texts) {
    return relay::reply(relay::kConfigServer, {.texts = texts}, answer);
}

std::expected<boost::json::value, net::Response> read_answer(const Answer& answer, const relay::Texts& texts) {
    return relay::read_json(answer, texts);
}

}  // namespace zeri::rs
