/*
 * Turns a JSON array of names into a series of REST requests and answers once the last has been
 * tried. run_batch works in two passes, first checking the names and building the paths, then
 * sending; batch_route wraps it as a router entry.
 */
#include "ws/stream/batch.h"

#include <vector>

#include "core/json.h"
#include "net/extract.h"
#include "net/url.h"
#include "ws/relay_rows.h"

namespace zeri::ws::stream {

net::Task<net::Response> run_batch(const Batch& batch, net::Request& req) {
    auto head = ws::fill(batch.each, req);
    if (!head) co_return std::move(head.error());
    auto text = net::text_body(req);
    if (!text) co_return std::move(text.error());
    auto doc = json::parse(*text);
    if (!doc || !doc->is_array()) co_return net::reply_message(400, "the request body is invalid!");
    // Paths are collected before the first send, so a bad name at the end of the array stops the
    // whole batch with nothing sent.
    std::vector<std::string> paths;
    for (const auto& name : doc->get_array()) {
        if (!name.is_string()) co_return net::reply_message(400, "the request body is invalid!");
        // a name of "." or ".." would climb the REST path: refused before anything goes out
        if (name.get_string() == "." || name.get_string() == "..")
            co_return net::reply_message(400, ws::kInvalidRequest);
        paths.push_back(*head + net::encode_segment(name.get_string()) + std::string(batch.suffix));
    }
    // Sends strictly in array order, one at a time. An empty array sends nothing and still gets
    // the 200 reply.
    for (auto& path : paths) {
        relay::Call call{.method = batch.method,
                         .url = relay::root_of(relay::kRestServer, *req.context) + path,
                         .log_target = batch.log_target,
                         .ok_body = relay::OkBody::Skipped};
        // each outcome is only logged (by send); the next name goes on whatever it was
        auto answer = co_await relay::send(relay::kRestServer, *req.context, std::move(call));
        (void)answer;
    }
    co_return net::reply_message(200, batch.done);
}

// The entry captures a pointer, not a copy, so a temporary Batch here would leave it dangling.
net::Route batch_route(net::Method method, std::string_view pattern, const Batch& batch) {
    const Batch* b = &batch;
    return net::Route{method, pattern,
                      [b](net::Request& req) -> net::Task<net::Response> { return run_batch(*b, req); }};
}

}  // namespace zeri::ws::stream
