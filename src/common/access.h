// Pieces shared by the access filters of the three management servers.
#pragma once
#include <string>
#include <string_view>

#include "logger/log.h"
#include "net/http.h"
#include "util/mask_url.h"

namespace zeri::common {

// The client's address text, "----" when the connection has none.
inline std::string_view client_addr_text(const net::Request& req) {
    return req.remote_addr.empty() ? std::string_view("----") : std::string_view(req.remote_addr);
}

// The access line every request writes, as an INFO record of `target`:
// "received new request from <addr> , <path>" with "?<query>" when there is one, "/" for an
// empty path. Inline and made of texts only, so the filter's constant target is routed at
// compile time and the line is copied once, straight into the record.
[[gnu::always_inline]] inline void log_request(std::string_view target, const net::Request& req) {
    const std::string_view path = req.path.empty() ? std::string_view("/") : std::string_view(req.path);
    const std::string_view mark("?", req.query.empty() ? 0 : 1);
    // A query may carry a password or a URL with one; only then is it copied to be masked.
    const std::string masked = req.query.empty() ? std::string() : util::mask_query(req.query);
    logger::write_parts(logger::Level::INFO, target,
                        {"received new request from ", client_addr_text(req), " , ", path, mark, masked});
}

// A reply the filter has made itself, as the task it hands back. The filters are no coroutines:
// an admitted request's task is the next layer's own, without a frame of the filter around it.
net::Task<net::Response> answer_now(net::Response resp);

}  // namespace zeri::common
