#include "ws/session_filter.h"

#include "common/access.h"
#include "logger/log.h"
#include "util/ascii.h"
#include "util/printable.h"

// The log lines keep the target operators already filter on, from before the filter had its name.
ZLOG_TARGET("zeri::ws::ip_filter")

namespace zeri::ws {

namespace {

// Host (lower-cased, IPv6 in brackets) and port of an authority "host[:port]"; nullopt when it is
// malformed. `default_port` when it names none.
std::optional<std::pair<std::string, unsigned>> split_authority(std::string_view a, unsigned default_port) {
    if (a.empty()) return std::nullopt;
    std::string_view host = a, port;
    if (a.front() == '[') {
        const std::size_t close = a.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = a.substr(0, close + 1);
        std::string_view rest = a.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            port = rest.substr(1);
        }
    } else if (const std::size_t colon = a.rfind(':'); colon != std::string_view::npos) {
        host = a.substr(0, colon);
        port = a.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) return std::nullopt;
    }
    if (host.empty()) return std::nullopt;
    unsigned p = default_port;
    if (!port.empty()) {
        if (port.size() > 5) return std::nullopt;
        p = 0;
        for (char c : port) {
            if (c < '0' || c > '9') return std::nullopt;
            p = p * 10 + static_cast<unsigned>(c - '0');
        }
    }
    return std::pair{util::lower(host), p};
}

}  // namespace

bool same_origin(std::string_view origin, std::string_view host, bool tls) {
    unsigned origin_default = 0;
    if (util::lower(origin.substr(0, 7)) == "http://") {
        origin_default = 80;
        origin.remove_prefix(7);
    } else if (util::lower(origin.substr(0, 8)) == "https://") {
        origin_default = 443;
        origin.remove_prefix(8);
    } else {
        return false;  // "null" and every other scheme
    }
    auto o = split_authority(origin, origin_default);
    auto h = split_authority(util::trim(host), tls ? 443 : 80);
    return o && h && *o == *h;
}

net::Middleware SessionFilter() {
    return [](net::Request& req, const net::Next& next) -> net::Task<net::Response> {
        common::log_request(kLogTarget, req);
        // The path alone decides: the request text only adds "?query" after it, and "/" for an
        // empty path, neither of which can start "/v1".
        if (!req.path.starts_with("/v1")) return next(req);
        if (!(req.session && req.session->get("user"))) {
            return common::answer_now(net::reply_text(
                401, R"({"code":401,"message":"The session has expired,please logout and login again"})"));
        }
        // A page of another origin on this host (another port, say) gets our cookie sent along
        // with its requests; what changes anything must come from our own pages.
        const bool changes = req.method == net::POST || req.method == net::PUT || req.method == net::DELETE;
        if (auto origin = req.headers.get("origin"); changes && origin) {
            auto host = req.headers.get("host");
            if (!host || !same_origin(*origin, *host, req.context->web_tls)) {
                ZLOG_WARN("the request from {} with origin {} was refused", common::client_addr_text(req),
                          util::printable(origin->substr(0, 100)));
                return common::answer_now(net::reply_message(403, "cross-origin request refused"));
            }
        }
        return next(req);
    };
}

}  // namespace zeri::ws
