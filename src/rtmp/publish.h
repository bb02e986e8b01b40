// The publish command, live, on the message stream createStream opened.
#pragma once
#include <string>

#include "rtmp/common.h"

namespace zeri::rtmp {

struct Publish {
    std::string command_name = "publish";
    std::string stream_name;

    explicit Publish(std::string stream) : stream_name(std::move(stream)) {}
    // Transaction 5, null, the stream name, "live"; a type-0 header on chunk stream 8, stream 1.
    Buffer make_chunk() const;
};

}  // namespace zeri::rtmp
