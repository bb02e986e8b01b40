// Batch actions: one REST request per name of a JSON array, one after the other; the reply says
// the requests went out, the log says how each one fared.
#pragma once
#include <string>
#include <string_view>

#include "net/http.h"
#include "net/router.h"

namespace zeri::ws::stream {

struct Batch {
    net::Method method;
    std::string_view each;    // REST path template up to the name, "v1/apps/{app_name}/sources/"
    std::string_view suffix;  // after the name: "", "/start", "/record/stop", ...
    std::string_view done;    // the 200 text once every name had its request
    std::string_view log_target;
};

// Against the REST root of the request's context.
net::Task<net::Response> run_batch(const Batch& batch, net::Request& req);
// The router entry of a batch with static storage.
net::Route batch_route(net::Method method, std::string_view pattern, const Batch& batch);

}  // namespace zeri::ws::stream
