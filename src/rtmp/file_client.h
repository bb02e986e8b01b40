// What the MP4 and TS file publishers share on their RTMP connection: the command task and the
// writer of media messages, each worded by the publisher's profile (kMp4FileClient,
// kTsFileClient).
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/text_channel.h"
#include "rtmp/command_task.h"
#include "rtmp/common.h"
#include "rtmp/commands.h"
#include "rtmp/shared_connection.h"

namespace zeri::rtmp {

// The command task of a file publisher: the publish sequence on `connection` (C0+C1 written),
// then "@setDataFrame" "onMetaData" of `metadata`, then "START_PUSH" on `start`.
boost::asio::awaitable<void> sigal_process(PublisherProfile profile, std::vector<MetaItem> metadata, std::string host,
                                           std::string app, std::string stream_name,
                                           std::shared_ptr<SharedConnection> connection, net::TextSender start,
                                           std::uint16_t port);

// Writes one whole message while holding the connection. False when the write failed (logged
// with the profile's text): the connection is of no more use and the sender ends.
boost::asio::awaitable<bool> send_chunk_data(PublisherProfile profile, Buffer message, SharedConnection& connection,
                                             std::chrono::milliseconds timeout = kPhaseTimeout);

}  // namespace zeri::rtmp
