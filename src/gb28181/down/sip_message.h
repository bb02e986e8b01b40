// MESSAGE requests from devices: keep-alives refresh a registered device, catalogs fill its
// channel list, everything else is only answered.
#pragma once
#include <cstdint>
#include <expected>
#include <string>

#include "gb28181/common/sip.h"

namespace zeri::gb28181::down {

enum class MessageKind { KeepAlive, Catalog, Other };

// The 200 answer, after acting on the body. Fails when the request lacks a header the answer
// copies, or when its body is neither UTF-8 nor declared GB2312/GBK/GB18030.
std::expected<common::SipMessage, std::string> make_message_response(const common::SipMessage& req);

// The kind of a (UTF-8) MANSCDP body, by its CmdType element.
MessageKind message_kind(std::string_view body);

// A keep-alive refreshes only a device that is registered; true when it did.
bool refresh_device(const std::string& device_id);

}  // namespace zeri::gb28181::down
