/*
 * Builds FCPublish with the stream name, relying on connect's earlier type-0 header.
 */
#include "rtmp/fcpublish.h"

#include "rtmp/amf0.h"

namespace zeri::rtmp {

Buffer FcPublish::make_chunk() const {
    return make_message1(kCommandChunkStream, MessageType::Amf0Command, 0,
                         make_command_body(command_name, 3, {stream_name}));
}

}  // namespace zeri::rtmp
