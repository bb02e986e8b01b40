/*
 * Frames the announced chunk size as a protocol control message on message stream 0.
 */
#include "rtmp/setchunksize.h"

namespace zeri::rtmp {

Buffer SetChunkSize::make_chunk() const {
    Buffer body;
    put_u32(body, chunk_size);
    return make_message0(kProtocolChunkStream, MessageType::SetChunkSize, 0, 0, body);
}

}  // namespace zeri::rtmp
