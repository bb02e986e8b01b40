/*
 * Builds createStream, whose type-1 header takes its message stream from the earlier connect.
 */
#include "rtmp/create_stream.h"

#include "rtmp/amf0.h"

namespace zeri::rtmp {

Buffer CreateStream::make_chunk() const {
    return make_message1(kCommandChunkStream, MessageType::Amf0Command, 0, make_command_body(command_name, 4, {}));
}

}  // namespace zeri::rtmp
