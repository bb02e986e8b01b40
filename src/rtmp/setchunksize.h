// Set Chunk Size: what we announce before the first media message.
#pragma once
#include <cstdint>

#include "rtmp/common.h"

namespace zeri::rtmp {

struct SetChunkSize {
    std::uint32_t chunk_size = kPublishChunkSize;

    // 16 bytes: a type-0 header on chunk stream 2, then the size big-endian.
    Buffer make_chunk() const;
};

}  // namespace zeri::rtmp
