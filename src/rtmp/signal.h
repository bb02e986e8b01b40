// The command task of the device stream publisher: the publish sequence, then "START_PUSH" for
// the media sender, which sends the metadata itself.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "net/text_channel.h"
#include "rtmp/shared_connection.h"

namespace zeri::rtmp {

boost::asio::awaitable<void> start_signal(std::string host, std::string app, std::string stream_name,
                                          std::uint16_t port, std::shared_ptr<SharedConnection> connection,
                                          net::TextSender start);

}  // namespace zeri::rtmp
