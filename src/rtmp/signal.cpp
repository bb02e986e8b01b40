#include "rtmp/signal.h"

#include "rtmp/command_task.h"

namespace zeri::rtmp {

boost::asio::awaitable<void> start_signal(std::string host, std::string app, std::string stream_name,
                                          std::uint16_t port, std::shared_ptr<SharedConnection> connection,
                                          net::TextSender start) {
    // Named first: g++ 12 destroys a braced temporary handed to a coroutine twice.
    PublishTarget target{.host = std::move(host), .port = port, .app = std::move(app), .stream_name = std::move(stream_name)};
    co_await run_command_task(kSignal, std::move(target), std::nullopt, std::move(connection), std::move(start));
}

}  // namespace zeri::rtmp
