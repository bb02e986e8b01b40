// What the GB28181 device and channel routes share: identifiers from the path.
#pragma once
#include <string>
#include <string_view>

#include "net/http.h"

namespace zeri::rs::device {

// The path parameter percent-decoded (GB28181 ids are plain digits either way).
std::string id_param(const net::Request& req, std::string_view key);

}  // namespace zeri::rs::device
