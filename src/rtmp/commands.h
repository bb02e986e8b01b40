// The messages a publisher sends, each made whole (chunk header and chunking included), in the
// order of the publish sequence:
//
//   message          chunk stream  header  transaction  arguments
//   connect          3             type 0  1            {app, type, flashVer, tcUrl}
//   Set Chunk Size   2             type 0  -            4096
//   releaseStream    3             type 1  2            null, stream name
//   FCPublish        3             type 1  3            null, stream name
//   createStream     3             type 1  4            null
//   publish          8             type 0  5            null, stream name, "live"  (stream 1)
//   @setDataFrame    4             type 0  -            "onMetaData", the items    (stream 1)
//   video / audio    6 / 4         0, then 1            the media body             (stream 1)
#pragma once
#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "rtmp/common.h"

namespace zeri::rtmp {

// The connect command, the first message after the handshake.
struct Connection {
    std::string command_name = "connect";
    std::string host;
    std::string app;
    std::uint16_t port = 1935;

    // Cut at the default chunk size, since Set Chunk Size has not been sent yet.
    Buffer make_chunk() const;
};

// Set Chunk Size: what we announce before the first media message.
struct SetChunkSize {
    std::uint32_t chunk_size = kPublishChunkSize;

    // 16 bytes: the header, then the size big-endian.
    Buffer make_chunk() const;
};

// The server lets go of an earlier publisher of the name.
struct ReleaseStream {
    std::string command_name = "releaseStream";
    std::string stream_name;

    explicit ReleaseStream(std::string stream) : stream_name(std::move(stream)) {}
    Buffer make_chunk() const;
};

struct FcPublish {
    std::string command_name = "FCPublish";
    std::string stream_name;

    explicit FcPublish(std::string stream) : stream_name(std::move(stream)) {}
    Buffer make_chunk() const;
};

// The server opens the message stream we publish on.
struct CreateStream {
    std::string command_name = "createStream";

    Buffer make_chunk() const;
};

struct Publish {
    std::string command_name = "publish";
    std::string stream_name;

    explicit Publish(std::string stream) : stream_name(std::move(stream)) {}
    Buffer make_chunk() const;
};

// "@setDataFrame" "onMetaData": what the stream holds, for the server to keep and hand to every
// player.
struct MetaItem {
    std::string name;
    boost::json::value value;  // a text, a number or a boolean
};

struct SetDataFrame {
    std::string command_name = "@setDataFrame";
    std::string event_name = "onMetaData";
    std::vector<MetaItem> list;

    explicit SetDataFrame(std::vector<MetaItem> items) : list(std::move(items)) {}
    // The two names, then the items as an ECMA array: texts as strings, numbers as numbers,
    // booleans as booleans. Items of other kinds (null, lists, objects) are left out and not
    // counted. One chunk.
    Buffer make_chunk() const;
};

// Video and audio messages: the body as the caller made it, chunked at 4096 bytes (the size
// announced before any media) on the media's own chunk stream.
struct MediaStream {
    std::uint8_t chunk_stream_id;
    MessageType type;
};
// Video on chunk stream 6 (continuation byte 0xC6), audio on 4 (0xC4).
inline constexpr MediaStream kVideoMessages{kVideoChunkStream, MessageType::Video};
inline constexpr MediaStream kAudioMessages{kAudioChunkStream, MessageType::Audio};

// The first message of a kind: a type-0 header with the timestamp.
Buffer make_chunk_for_first_frame(MediaStream media, ByteView body, std::uint32_t timestamp);
// Every later one: a type-1 header with the delta since the previous message of the kind.
Buffer make_chunk_for_follow_frame(MediaStream media, ByteView body, std::uint32_t timestamp_delta);
// The body with the continuation byte after every 4096 bytes of it, except at its end.
Buffer split_chunk_data(MediaStream media, ByteView body);

}  // namespace zeri::rtmp
