#include "rs/device/common.h"

#include "net/url.h"

namespace zeri::rs::device {

std::string id_param(const net::Request& req, std::string_view key) { return net::percent_decode(req.param(key)); }

}  // namespace zeri::rs::device
