/*
 * Encodes connect as an AMF0 body and wraps it in a type-0 message on message stream 0.
 */
#include "rtmp/connection.h"

#include <fmt/format.h>

#include "rtmp/amf0.h"

namespace zeri::rtmp {

Buffer Connection::make_chunk() const {
    Buffer body;
    Amf0Writer w(body);
    w.string(command_name).number(1).object_begin();
    w.key("app").string(app);
    w.key("type").string("nonprivate");
    w.key("flashVer").string("FMLE/3.0 (compatible; Lavf58.29.100)");
    w.key("tcUrl").string(fmt::format("rtmp://{}:{}/{}", host, port, app));
    w.object_end();
    // Type 0 sets the stream id that later type-1 commands on this chunk stream inherit.
    return make_message0(kCommandChunkStream, MessageType::Amf0Command, 0, 0, body, kDefaultChunkSize);
}

}  // namespace zeri::rtmp
