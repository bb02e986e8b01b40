/*
 * Binds the general relay functions to the configuration server, so the broadcast handlers need
 * not name it.
 */
#include "rs/vlive/relay.h"


namespace zeri::rs::vlive {

net::Task<net::Response> relay_vplan(net::Request& req, const VplanRoute& route) {
    co_return co_await relay::run(relay::kConfigServer, route, req);
}

net::Response action_reply(const Answer& answer, const VplanRoute& route) {
    return relay::reply(relay::kConfigServer, route, answer);
}

std::expected<boost::json::value, net::Response> answer_json(const Answer& answer, std::string_view failed,
                                                             std::string_view not_json) {
    // Leaving not_found unset is what puts a 404 under `failed`.
    return relay::read_json(answer, {.not_json = not_json, .failed = failed});
}

net::Task<std::expected<Answer, net::Response>> ask_vplan(const net::Request& req, std::string_view path,
                                                        std::string_view log_target) {
    auto filled = relay::fill(path, req);
    // An id that cannot be filled in ends here, before any call is built.
    if (!filled) co_return std::unexpected(std::move(filled.error()));
    // The filled path is appended to the server's root as it is; no separator is added here.
    Call call{
        .method = net::GET,
        .url = relay::root_of(relay::kConfigServer, *req.context) + *filled,
        .body = std::nullopt,
        .log_target = log_target,
    };
    co_return co_await relay::send(relay::kConfigServer, *req.context, std::move(call));
}

}  // namespace zeri::rs::vlive
