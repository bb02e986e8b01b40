// The releaseStream command: the server lets go of an earlier publisher of the name.
#pragma once
#include <string>

#include "rtmp/common.h"

namespace zeri::rtmp {

struct ReleaseStream {
    std::string command_name = "releaseStream";
    std::string stream_name;

    explicit ReleaseStream(std::string stream) : stream_name(std::move(stream)) {}
    // Transaction 2, null, the stream name; a type-1 header on chunk stream 3.
    Buffer make_chunk() const;
};

}  // namespace zeri::rtmp
