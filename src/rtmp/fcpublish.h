// The FCPublish command, as publishing encoders send it before createStream.
#pragma once
#include <string>

#include "rtmp/common.h"

namespace zeri::rtmp {

struct FcPublish {
    std::string command_name = "FCPublish";
    std::string stream_name;

    explicit FcPublish(std::string stream) : stream_name(std::move(stream)) {}
    // Transaction 3, null, the stream name; a type-1 header on chunk stream 3.
    Buffer make_chunk() const;
};

}  // namespace zeri::rtmp
