/*
 * Frames video bodies as RTMP messages on one chunk stream: the first frame carries full timestamp
 * and stream id, later ones only a delta, so they rely on a first frame sent before.
 */
#include "rtmp/videochunk.h"

namespace zeri::rtmp {

Buffer make_video_chunk_for_first_frame(ByteView body, std::uint32_t timestamp) {
    return make_message0(kVideoChunkStream, MessageType::Video, kPublishStreamId, timestamp, body, kPublishChunkSize);
}

Buffer make_video_chunk_for_follow_frame(ByteView body, std::uint32_t timestamp_delta) {
    return make_message1(kVideoChunkStream, MessageType::Video, timestamp_delta, body, kPublishChunkSize);
}

Buffer split_video_chunk_data(ByteView body) {
    Buffer out;
    append_chunked(out, body, kPublishChunkSize, continuation_byte(kVideoChunkStream));
    return out;
}

}  // namespace zeri::rtmp
