#include "rs/ip_filter.h"

#include "common/access.h"
#include "common/settings.h"
#include "logger/log.h"
#include "util/check_ip.h"

ZLOG_TARGET("zeri::rs::ip_filter")

namespace zeri::rs::ip_filter {

net::Middleware IpFilter() {
    return [](net::Request& req, const net::Next& next) -> net::Task<net::Response> {
        auto addr = common::client_addr_text(req);
        ZLOG_INFO("received new request from {} , {}", addr, common::request_text(req));
        auto white = util::prepare_list(common::text_of(common::RS_IP_WHITE_LIST));
        auto black = util::prepare_list(common::text_of(common::RS_IP_BLACK_LIST));
        if (!util::check_ip(white, black, addr)) {
            ZLOG_WARN("the request from IP {} was blocked", addr);
            co_return net::reply_text(401, R"({"code":401,"message":"Client ip was blocked"})");
        }
        co_return co_await next(req);
    };
}

}  // namespace zeri::rs::ip_filter
