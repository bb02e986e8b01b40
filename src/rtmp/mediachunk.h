// Video and audio messages of a publish: the body as the caller made it, chunked at 4096 bytes
// (the size announced before any media) on the media's own chunk stream.
#pragma once
#include <cstdint>

#include "rtmp/common.h"

namespace zeri::rtmp {

struct MediaStream {
    std::uint8_t chunk_stream_id;
    MessageType type;
};
// Video on chunk stream 6 (continuation byte 0xC6), audio on 4 (0xC4).
inline constexpr MediaStream kVideoMessages{kVideoChunkStream, MessageType::Video};
inline constexpr MediaStream kAudioMessages{kAudioChunkStream, MessageType::Audio};

// The first message of a kind: a type-0 header with the timestamp, message stream 1.
Buffer make_chunk_for_first_frame(MediaStream media, ByteView body, std::uint32_t timestamp);
// Every later one: a type-1 header with the delta since the previous message of the kind.
Buffer make_chunk_for_follow_frame(MediaStream media, ByteView body, std::uint32_t timestamp_delta);
// The body with the continuation byte after every 4096 bytes of it, except at its end.
Buffer split_chunk_data(MediaStream media, ByteView body);

}  // namespace zeri::rtmp
