/*
 * Builds the AMF0 publish command and wraps it as one message at timestamp 0.
 */
#include "rtmp/publish.h"

#include "rtmp/amf0.h"

namespace zeri::rtmp {

Buffer Publish::make_chunk() const {
    return make_message0(kPublishChunkStream, MessageType::Amf0Command, kPublishStreamId, 0,
                         make_command_body(command_name, 5, {stream_name, "live"}));
}

}  // namespace zeri::rtmp
