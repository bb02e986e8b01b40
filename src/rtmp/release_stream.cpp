/*
 * Builds the AMF0 releaseStream command and wraps it as a message with delta 0.
 */
#include "rtmp/release_stream.h"

#include "rtmp/amf0.h"

namespace zeri::rtmp {

Buffer ReleaseStream::make_chunk() const {
    return make_message1(kCommandChunkStream, MessageType::Amf0Command, 0,
                         make_command_body(command_name, 2, {stream_name}));
}

}  // namespace zeri::rtmp
