// The receive side of the gateway's SIP sockets, on the runtime.
#pragma once
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/runtime.h"
#include "logger/repeats.h"
#include "util/udp_socket.h"

namespace zeri::gb28181::common {

// The warnings any sender can repeat with every datagram on a SIP socket, each logged once and
// then counted.
struct DatagramWarnings {
    logger::Repeats not_text{"convert bytes to string fail"};
    logger::Repeats no_register_answer{"We meet exception when make response for the sip Register request"};
    logger::Repeats no_message_answer{"We meet exception when make response for the sip Message request"};
    logger::Repeats bad_cseq{"failed to get method from cseq header of the response from the super platform"};
    // The counts that are due, under the target of the server that warned.
    void report_left_out(std::string_view target, logger::Repeats::Clock::time_point now);
};

// The warnings of one server's socket, with a task that gives their counts under `target` when
// they are due, whether or not more datagrams come.
std::shared_ptr<DatagramWarnings> datagram_warnings(std::string_view target);

// Hands every datagram and its sender ("ip:port") to `on_datagram` until the socket fails.
runtime::Task<std::expected<void, std::string>> receive_each(
    std::shared_ptr<util::UdpSocket> socket, std::function<void(std::string_view bytes, const std::string& peer)> on_datagram);

}  // namespace zeri::gb28181::common
