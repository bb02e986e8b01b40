// Pieces every answer of the gateway to a device request is made of.
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "gb28181/common/sip.h"

namespace zeri::gb28181::down {

inline constexpr std::string_view kServerName = "Orvane";

// An empty response with its status line.
common::SipMessage response(int status, std::string reason);
// Appends the request's first `name` header as it was sent; fails with missing_header(error_name).
std::expected<void, std::string> copy_header(const common::SipMessage& req, common::SipMessage& out,
                                             std::string_view name, std::string_view error_name);
// The request's To read and written again, every tag dropped and a fresh one appended.
std::expected<std::string, std::string> answer_to(const common::SipMessage& req);
// A response with the request's Via, From, To (fresh tag), Call-ID and CSeq, in that order.
std::expected<common::SipMessage, std::string> answer_head(const common::SipMessage& req, int status,
                                                           std::string reason);
// Via, From, To (fresh tag), Call-ID, CSeq, Content-Length 0, Server: the answer to a MESSAGE,
// and to the other requests a device may send.
std::expected<common::SipMessage, std::string> make_plain_answer(const common::SipMessage& req, int status,
                                                                  std::string reason);

}  // namespace zeri::gb28181::down
