#include "common/access.h"

namespace zeri::common {

std::string client_addr_text(const net::Request& req) {
    return req.remote_addr.empty() ? std::string("----") : req.remote_addr;
}

std::string request_text(const net::Request& req) {
    std::string out = req.path.empty() ? std::string("/") : req.path;
    if (!req.query.empty()) {
        out += '?';
        out += req.query;
    }
    return out;
}

}  // namespace zeri::common
