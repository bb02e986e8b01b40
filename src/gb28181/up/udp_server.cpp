#include "gb28181/up/udp_server.h"

#include "gb28181/common/registry.h"
#include "gb28181/common/udp_receive.h"
#include "logger/log.h"

namespace zeri::gb28181::up {
ZLOG_TARGET("zeri::gb28181::up::udp_server");

runtime::Task<void> start() {
    auto socket = common::GB28181_CASCADE_UDP_SOCKET().get();
    auto result = co_await common::receive_each(std::move(socket), [](std::string_view bytes, const std::string& peer) {
        // SIP handling comes with the cascade work; for now the datagrams are only seen.
        ZLOG_DEBUG("received {} bytes from {}", bytes.size(), peer);
    });
    if (!result) ZLOG_ERROR("the cascade udp server ended : {}", result.error());
}

}  // namespace zeri::gb28181::up
