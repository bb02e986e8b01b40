/*
 * Puts a media body behind a chunk header: the first form passes an absolute timestamp and the
 * publish stream id, the follow form only a delta, and the split form adds continuation bytes
 * without any header.
 */
#include "rtmp/mediachunk.h"

namespace zeri::rtmp {

Buffer make_chunk_for_first_frame(MediaStream media, ByteView body, std::uint32_t timestamp) {
    return make_message0(media.chunk_stream_id, media.type, kPublishStreamId, timestamp, body, kPublishChunkSize);
}

Buffer make_chunk_for_follow_frame(MediaStream media, ByteView body, std::uint32_t timestamp_delta) {
    return make_message1(media.chunk_stream_id, media.type, timestamp_delta, body, kPublishChunkSize);
}

Buffer split_chunk_data(MediaStream media, ByteView body) {
    Buffer out;
    append_chunked(out, body, kPublishChunkSize, continuation_byte(media.chunk_stream_id));
    return out;
}

}  // namespace zeri::rtmp
