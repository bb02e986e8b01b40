#include "cs/ip_filter.h"

#include "common/access.h"
#include "logger/log.h"
#include "util/check_ip.h"

ZLOG_FILE_TARGET()

namespace zeri::cs {

net::Middleware IpFilter() {
    return [](net::Request& req, const net::Next& next) -> net::Task<net::Response> {
        const std::string_view addr = common::client_addr_text(req);
        common::log_request(kLogTarget, req);
        // Whole entries, not a substring of the list text (192.168.1.1 is not in "192.168.1.10");
        // only the white list counts here, so an empty one admits no one.
        if (!util::is_listed(req.context->cs_ip_white_list, addr)) {
            ZLOG_WARN("the request from IP {} was blocked", addr);
            return common::answer_now(net::reply_text(401, "Client ip was blocked"));
        }
        return next(req);
    };
}

}  // namespace zeri::cs
