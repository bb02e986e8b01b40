/*
 * Builds the middleware that logs a request, checks the client address against the white and black
 * lists, and either answers 401 or passes on to the next handler.
 */
#include "rs/ip_filter.h"

#include "common/access.h"
#include "logger/log.h"
#include "util/check_ip.h"

ZLOG_FILE_TARGET()

namespace zeri::rs {

net::Middleware IpFilter() {
    return [](net::Request& req, const net::Next& next) -> net::Task<net::Response> {
        const std::string_view addr = common::client_addr_text(req);
        // Logged before the check, so that blocked requests leave a trace too.
        common::log_request(kLogTarget, req);
        if (!util::check_ip(req.context->rs_ip_white_list, req.context->rs_ip_black_list, addr)) {
            ZLOG_WARN("the request from IP {} was blocked", addr);
            return common::answer_now(net::reply_text(401, R"({"code":401,"message":"Client ip was blocked"})"));
        }
        return next(req);
    };
}

}  // namespace zeri::rs
