// The createStream command: the server opens the message stream we publish on.
#pragma once
#include <string>

#include "rtmp/common.h"

namespace zeri::rtmp {

struct CreateStream {
    std::string command_name = "createStream";

    // Transaction 4, null; a type-1 header on chunk stream 3.
    Buffer make_chunk() const;
};

}  // namespace zeri::rtmp
