// The command task of an RTMP publisher: finishes the handshake begun by C0+C1, runs connect,
// Set Chunk Size, releaseStream, FCPublish, createStream and publish, and once the server has
// confirmed the publish tells the media side with "START_PUSH" on the start channel. File
// publishers and the device stream publisher share it; they differ in log target and levels.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logger/log.h"
#include "net/text_channel.h"
#include "rtmp/commands.h"
#include "rtmp/shared_connection.h"

namespace zeri::rtmp {

inline constexpr std::string_view kStartPush = "START_PUSH";
inline constexpr std::size_t kStartChannelCapacity = 10;
// Each wait on the server (the handshake's two halves, connect, createStream, publish) and each
// write of ours gets this long.
inline constexpr std::chrono::milliseconds kPhaseTimeout{10'000};

// How one kind of publisher words and weighs its log lines.
struct PublisherProfile {
    std::string_view log_target;
    logger::Level read_error_level;      // "The network with remote rtmp server meet exception"
    logger::Level metadata_error_level;  // a failed @setDataFrame write
    logger::Level media_error_level;     // a failed media write
    std::string_view media_error_text;   // followed by the error
};

inline constexpr PublisherProfile kMp4FileClient{"zeri::rtmp::mp4_file_client", logger::Level::WARN,
                                                 logger::Level::WARN, logger::Level::WARN,
                                                 "rtmp send video Failed to write to stream: "};
inline constexpr PublisherProfile kTsFileClient{"zeri::rtmp::ts_file_client", logger::Level::ERROR,
                                                logger::Level::ERROR, logger::Level::ERROR,
                                                "rtmp send media data, failed to write to stream: "};
inline constexpr PublisherProfile kSignal{"zeri::rtmp::signal", logger::Level::WARN, logger::Level::WARN,
                                          logger::Level::ERROR, "Failed to write to stream: "};

struct PublishTarget {
    std::string host;  // as in the connect command's tcUrl
    std::uint16_t port = 1935;
    std::string app;
    std::string stream_name;
};

enum class CommandOutcome {
    Published,       // "START_PUSH" sent
    Closed,          // the server closed the connection
    ReadFailed,      // reading failed
    TimedOut,        // the server did not answer within a phase's time
    Refused,         // the server refused the connect or the publish
    BadHandshake,    // the server does not speak RTMP version 3
    BadChunkStream,  // what the server sent cannot be followed as chunks
};

std::string_view outcome_text(CommandOutcome outcome);

// The start channel of a publisher: the command task sends, the media side receives.
std::pair<net::TextSender, net::TextReceiver> make_start_channel();

// Runs on `connection`, whose C0+C1 has been written. With `metadata`, "@setDataFrame"
// "onMetaData" goes out after the publish is confirmed and before "START_PUSH". However it ends,
// the start sender is dropped, which closes the channel (after "START_PUSH" when it was sent).
boost::asio::awaitable<CommandOutcome> run_command_task(PublisherProfile profile, PublishTarget target,
                                                        std::optional<std::vector<MetaItem>> metadata,
                                                        std::shared_ptr<SharedConnection> connection,
                                                        net::TextSender start,
                                                        std::chrono::milliseconds phase_timeout = kPhaseTimeout);

}  // namespace zeri::rtmp
