// What the GB28181 device and channel routes share: identifiers from the path, and the reply to
// a gateway failure.
#pragma once
#include <string>
#include <string_view>

#include "gb28181/gateway.h"
#include "net/http.h"

namespace zeri::rs::device {

// The path parameter percent-decoded (GB28181 ids are plain digits either way).
std::string id_param(const net::Request& req, std::string_view key);

// A route's words for the gateway's failures. An unknown device is 404 "the device is not exist";
// a failure to build or send is warned as "<lead> : <why>" under the route's log target; a missing
// invitation or port answers its own text where the route gives one; everything else is a 500
// with `failed`.
struct FailureTexts {
    std::string_view failed;
    std::string_view build_lead;
    std::string_view send_lead;
    std::string_view no_invitation = {};
    std::string_view no_port = {};
};
net::Response failure_reply(const gb28181::Failure& failure, const FailureTexts& texts, std::string_view log_target);

}  // namespace zeri::rs::device
