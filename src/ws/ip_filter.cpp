/*
 * Logs every request, then answers one whose text starts with /v1 and that has no session user
 * with a 401, and passes the rest to the next handler.
 */
#include "ws/ip_filter.h"

#include "common/access.h"
#include "logger/log.h"

ZLOG_TARGET("zeri::ws::ip_filter")

namespace zeri::ws::ip_filter {

net::Middleware IpFilter() {
    return [](net::Request& req, const net::Next& next) -> net::Task<net::Response> {
        auto text = common::request_text(req);
        ZLOG_INFO("received new request from {} , {}", common::client_addr_text(req), text);
        // The session pointer is tested before get, since a request may carry none.
        if (text.starts_with("/v1") && !(req.session && req.session->get("user"))) {
            co_return net::reply_text(
                401, R"({"code":401,"message":"The session has expired,please logout and login again"})");
        }
        co_return co_await next(req);
    };
}

}  // namespace zeri::ws::ip_filter
