#include "gb28181/down/udp_server.h"

#include "gb28181/common/registry.h"
#include "gb28181/common/udp_receive.h"
#include "logger/log.h"

namespace zeri::gb28181::down {
ZLOG_TARGET("zeri::gb28181::down::udp_server");

runtime::Task<std::expected<void, std::string>> start() {
    // Waits here until start-up has finished setting the gateway up.
    auto socket = common::GB28181_UDP_SOCKET().get();
    co_return co_await common::receive_each(std::move(socket), [](std::string_view bytes, const std::string& peer) {
        // SIP handling comes with the signalling work; for now the datagrams are only seen.
        ZLOG_DEBUG("received {} bytes from {}", bytes.size(), peer);
    });
}

}  // namespace zeri::gb28181::down
