// Audio messages of a publish: the body as the caller made it, chunked at 4096 bytes on chunk
// stream 4 (continuation byte 0xC4).
#pragma once
#include <cstdint>

#include "rtmp/common.h"

namespace zeri::rtmp {

// The first audio message of a stream: a type-0 header with the timestamp, message stream 1.
Buffer make_audio_chunk_for_first_frame(ByteView body, std::uint32_t timestamp);
// Every later one: a type-1 header with the delta since the previous audio message.
Buffer make_audio_chunk_for_follow_frame(ByteView body, std::uint32_t timestamp_delta);
// The body with 0xC4 after every 4096 bytes of it, except at its end.
Buffer split_audio_chunk_data(ByteView body);

}  // namespace zeri::rtmp
