/*
 * Cuts audio bodies into chunks for one chunk stream: the first message carries a full header with
 * its timestamp, later ones only a delta, so the first must be sent before them.
 */
#include "rtmp/audiochunk.h"

namespace zeri::rtmp {

Buffer make_audio_chunk_for_first_frame(ByteView body, std::uint32_t timestamp) {
    return make_message0(kAudioChunkStream, MessageType::Audio, kPublishStreamId, timestamp, body, kPublishChunkSize);
}

Buffer make_audio_chunk_for_follow_frame(ByteView body, std::uint32_t timestamp_delta) {
    return make_message1(kAudioChunkStream, MessageType::Audio, timestamp_delta, body, kPublishChunkSize);
}

Buffer split_audio_chunk_data(ByteView body) {
    Buffer out;
    append_chunked(out, body, kPublishChunkSize, continuation_byte(kAudioChunkStream));
    return out;
}

}  // namespace zeri::rtmp
