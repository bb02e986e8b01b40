#include "ws/session_filter.h"

#include "common/access.h"
#include "logger/log.h"

// The log lines keep the target operators already filter on, from before the filter had its name.
ZLOG_TARGET("zeri::ws::ip_filter")

namespace zeri::ws {

net::Middleware SessionFilter() {
    return [](net::Request& req, const net::Next& next) -> net::Task<net::Response> {
        common::log_request(kLogTarget, req);
        // The path alone decides: the request text only adds "?query" after it, and "/" for an
        // empty path, neither of which can start "/v1".
        if (req.path.starts_with("/v1") && !(req.session && req.session->get("user"))) {
            return common::answer_now(net::reply_text(
                401, R"({"code":401,"message":"The session has expired,please logout and login again"})"));
        }
        return next(req);
    };
}

}  // namespace zeri::ws
