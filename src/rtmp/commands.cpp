/*
 * Turns each publishing command, the metadata and the media bodies into bytes ready to write.
 * Commands are first encoded as an AMF0 body, then make_message0 or make_message1 puts the chunk
 * header in front. Type-1 headers carry no message stream id, so those messages rely on an earlier
 * type-0 message on the same chunk stream: connect has to go before releaseStream, FCPublish and
 * createStream. Nothing here remembers what was sent, so the caller must keep that order.
 */
#include "rtmp/commands.h"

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
    // A 200-byte body goes out as 128 bytes, 0xC3 and the other 72, which a server still on the
    // default size can reassemble.
    return make_message0(kCommandChunkStream, MessageType::Amf0Command, 0, 0, body, kDefaultChunkSize);
}

Buffer SetChunkSize::make_chunk() const {
    Buffer body;
    put_u32(body, chunk_size);
    return make_message0(kProtocolChunkStream, MessageType::SetChunkSize, 0, 0, body);
}

Buffer ReleaseStream::make_chunk() const {
    return make_message1(kCommandChunkStream, MessageType::Amf0Command, 0,
                         make_command_body(command_name, 2, {stream_name}));
}

Buffer FcPublish::make_chunk() const {
    return make_message1(kCommandChunkStream, MessageType::Amf0Command, 0,
                         make_command_body(command_name, 3, {stream_name}));
}

Buffer CreateStream::make_chunk() const {
    return make_message1(kCommandChunkStream, MessageType::Amf0Command, 0, make_command_body(command_name, 4, {}));
}

Buffer Publish::make_chunk() const {
    return make_message0(kPublishChunkStream, MessageType::Amf0Command, kPublishStreamId, 0,
                         make_command_body(command_name, 5, {stream_name, "live"}));
}

namespace {

bool writable(const boost::json::value& v) {
    return v.is_string() || v.is_double() || v.is_int64() || v.is_uint64() || v.is_bool();
}

}  // namespace

Buffer SetDataFrame::make_chunk() const {
    // The count precedes the entries in an ECMA array, so it takes a pass of its own; writable
    // decides in both passes, which keeps it equal to the entries written.
    std::uint32_t count = 0;
    for (const auto& item : list)
        if (writable(item.value)) ++count;

    Buffer body;
    Amf0Writer w(body);
    w.string(command_name).string(event_name).ecma_array_begin(count);
    for (const auto& item : list) {
        const auto& v = item.value;
        if (!writable(v)) continue;
        w.key(item.name);
        if (v.is_string()) w.string(v.get_string());
        else if (v.is_double()) w.number(v.get_double());
        else if (v.is_int64()) w.number(static_cast<double>(v.get_int64()));
        else if (v.is_uint64()) w.number(static_cast<double>(v.get_uint64()));
        else w.boolean(v.get_bool());
    }
    w.object_end();
    return make_message0(kAudioChunkStream, MessageType::Amf0Data, kPublishStreamId, 0, body);
}


Buffer make_chunk_for_first_frame(MediaStream media, ByteView body, std::uint32_t timestamp) {
    return make_message0(media.chunk_stream_id, media.type, kPublishStreamId, timestamp, body, kPublishChunkSize);
}

// The delta must stay below 0xFFFFFF, because the type-1 header written here has no extended
// timestamp.
Buffer make_chunk_for_follow_frame(MediaStream media, ByteView body, std::uint32_t timestamp_delta) {
    return make_message1(media.chunk_stream_id, media.type, timestamp_delta, body, kPublishChunkSize);
}

Buffer split_chunk_data(MediaStream media, ByteView body) {
    // A 10000-byte video body becomes 4096, 0xC6, 4096, 0xC6, 1808: 10002 bytes and no header.
    Buffer out;
    append_chunked(out, body, kPublishChunkSize, continuation_byte(media.chunk_stream_id));
    return out;
}

}  // namespace zeri::rtmp
