#include "rs/ip_filter.h"

#include "common/access.h"
#include "common/settings.h"
#include "logger/log.h"
#include "util/check_ip.h"

ZLOG_FILE_TARGET()

namespace zeri::rs {

namespace {
// The lists are fixed before the server takes requests: split them once, not per request.
const std::vector<std::string>& white_list() {
    static const std::vector<std::string> list = util::prepare_list(common::text_of(common::RS_IP_WHITE_LIST));
    return list;
}
const std::vector<std::string>& black_list() {
    static const std::vector<std::string> list = util::prepare_list(common::text_of(common::RS_IP_BLACK_LIST));
    return list;
}
}  // namespace

net::Middleware IpFilter() {
    return [](net::Request& req, const net::Next& next) -> net::Task<net::Response> {
        const std::string_view addr = common::client_addr_text(req);
        common::log_request(kLogTarget, req);
        if (!util::check_ip(white_list(), black_list(), addr)) {
            ZLOG_WARN("the request from IP {} was blocked", addr);
            return common::answer_now(net::reply_text(401, R"({"code":401,"message":"Client ip was blocked"})"));
        }
        return next(req);
    };
}

}  // namespace zeri::rs
