// The connect command, the first message after the handshake.
#pragma once
#include <cstdint>
#include <string>

#include "rtmp/common.h"

namespace zeri::rtmp {

struct Connection {
    std::string command_name = "connect";
    std::string host;
    std::string app;
    std::uint16_t port = 1935;

    // Transaction 1, the command object {app, type, flashVer, tcUrl}; chunk stream 3, cut at the
    // default chunk size, since Set Chunk Size has not been sent yet.
    Buffer make_chunk() const;
};

}  // namespace zeri::rtmp
