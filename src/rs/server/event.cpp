// Server-wide engine events of one day, relayed from the configuration server.
#include "core/json.h"
#include "net/extract.h"
#include "net/url.h"
#include "rs/relay.h"
#include "rs/server/handlers.h"

namespace zeri::rs::server {

net::Task<net::Response> get_event(net::Request& req) {
    auto q = net::query_record<EventInfo>(req);
    if (!q) co_return std::move(q.error());
    // Holds pointers into `q`, so `q` has to outlive the loop. The order decides which text is
    // sent when several are absent: without date and direction, the reply names date.
    const std::pair<const std::optional<std::string>*, std::string_view> required[] = {
        {&q->category, "the query parameter category is missing"},
        {&q->date, "the query parameter date is missing"},
        {&q->start_time, "the query parameter start_time is missing"},
        {&q->end_time, "the query parameter end_time is missing"},
        {&q->direction, "the query parameter direction is missing"},
    };
    // Tests presence only; a parameter held as an empty string gets through.
    for (const auto& [value, text] : required)
        if (!*value) co_return net::reply_message(400, text);

    // Each value encoded: an "&" or "=" inside one stays part of it.
    auto v = [](const std::optional<std::string>& s) { return net::encode_query_value(*s); };
    // `v` dereferences without a test, which is allowed here because the loop above has already
    // returned for an absent value.
    std::string url = req.context->config_root + "v1/cs/server/event?&category=" + v(q->category) +
                      "&direction=" + v(q->direction) + "&date=" + v(q->date) + "&start_time=" + v(q->start_time) +
                      "&end_time=" + v(q->end_time);
    // The one optional filter: absent or empty, it is left out of the URL, and the test before the
    // call keeps `v` off an empty optional.
    if (q->remote_host && !q->remote_host->empty()) url += "&remote_host=" + v(q->remote_host);

    // a busy day's list is passed on while it arrives
    constexpr std::string_view kTarget = "zeri::rs::server::event";
    Call call{.method = net::GET,
              .url = std::move(url),
              .log_target = kTarget,
              .ok_body = relay::OkBody::Open,
              .client_left = req.client_left};
    // Not const, since the answer is moved into pass_list, which reads the list from it.
    auto answer = co_await relay::send(relay::kConfigServer, *req.context, std::move(call));
    const relay::Texts texts{.not_json = "get event list failed", .failed = "get event failed,internal error"};
    auto reply = co_await relay::pass_list(relay::kConfigServer, std::move(answer), texts, kTarget);
    co_return reply;
}

}  // namespace zeri::rs::server
