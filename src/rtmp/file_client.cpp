/*
 * Runs the publish sequence for file publishers and writes their media messages, both on one
 * shared connection.
 */
#include "rtmp/file_client.h"

namespace zeri::rtmp {

boost::asio::awaitable<void> sigal_process(PublisherProfile profile, std::vector<MetaItem> metadata, std::string host,
                                           std::string app, std::string stream_name,
                                           std::shared_ptr<SharedConnection> connection, net::TextSender start,
                                           std::uint16_t port) {
    // Named first: g++ 12 destroys a braced temporary handed to a coroutine twice.
    PublishTarget target{.host = std::move(host), .port = port, .app = std::move(app), .stream_name = std::move(stream_name)};
    // The outcome is dropped here; the media side learns of success from START_PUSH and of the end
    // from the closed channel.
    co_await run_command_task(profile, std::move(target), std::move(metadata), std::move(connection), std::move(start));
}

boost::asio::awaitable<bool> send_chunk_data(PublisherProfile profile, Buffer message, SharedConnection& connection,
                                             std::chrono::milliseconds timeout) {
    // Held until return, so the chunks of two messages sent through here cannot mix. The deadline
    // is set once the lock is won, so waiting for it uses none of the timeout.
    auto guard = co_await connection.mutex.lock();
    auto written = co_await connection.stream.write_all(message, net::TcpStream::Clock::now() + timeout);
    if (written) co_return true;
    if (written.error().closed_here()) co_return false;  // the publisher's stop closed it
    ZLOG_AT(profile.media_error_level, profile.log_target, "{}{}", profile.media_error_text, written.error().text);
    co_return false;
}

}  // namespace zeri::rtmp
