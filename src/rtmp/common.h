// What every RTMP message builder shares: byte types, chunk streams, message types and the two
// chunk headers the publisher writes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zeri::rtmp {

using Buffer = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_view(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
inline std::string_view as_text(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The protocol's chunk size until Set Chunk Size says otherwise, and the one we announce.
inline constexpr std::uint32_t kDefaultChunkSize = 128;
inline constexpr std::uint32_t kPublishChunkSize = 4096;
// A timestamp field of this value says the real one follows as four more bytes.
inline constexpr std::uint32_t kExtendedTimestamp = 0xFFFFFF;

enum class MessageType : std::uint8_t {
    SetChunkSize = 1,
    Abort = 2,
    Acknowledgement = 3,
    UserControl = 4,
    WindowAckSize = 5,
    SetPeerBandwidth = 6,
    Audio = 8,
    Video = 9,
    Amf3Data = 15,
    Amf3Command = 17,
    Amf0Data = 18,
    Amf0Command = 20,
};

// Chunk streams of our messages; 4 carries the metadata and the audio.
inline constexpr std::uint8_t kProtocolChunkStream = 2;
inline constexpr std::uint8_t kCommandChunkStream = 3;
inline constexpr std::uint8_t kAudioChunkStream = 4;
inline constexpr std::uint8_t kVideoChunkStream = 6;
inline constexpr std::uint8_t kPublishChunkStream = 8;
// The message stream createStream gives us; the engine answers 1 to the first createStream.
inline constexpr std::uint32_t kPublishStreamId = 1;

// First byte of a continuation chunk (type 3) of a chunk stream.
constexpr std::uint8_t continuation_byte(std::uint8_t chunk_stream_id) {
    return static_cast<std::uint8_t>(0xC0 | chunk_stream_id);
}

// Type-0 header: 12 bytes, 16 with the extended timestamp. The stream id is little-endian.
struct ChunkHeader0 {
    std::uint32_t timestamp = 0;
    std::uint32_t message_length = 0;
    std::uint32_t stream_id = 0;
    std::uint8_t fmt = 0x00;  // already in the top two bits
    std::uint8_t chunk_stream_id = 0;
    std::uint8_t message_type_id = 0;

    Buffer to_buffer() const;
    void append_to(Buffer& out) const;
};

// Type-1 header: 8 bytes, never an extended timestamp.
struct ChunkHeader1 {
    std::uint32_t timestamp_delta = 0;
    std::uint32_t message_length = 0;
    std::uint8_t fmt = 0x40;
    std::uint8_t chunk_stream_id = 0;
    std::uint8_t message_type_id = 0;

    Buffer to_buffer() const;
    void append_to(Buffer& out) const;
};

// Appends the body cut into pieces of `chunk_size` bytes with `continuation` between each two.
void append_chunked(Buffer& out, ByteView body, std::size_t chunk_size, std::uint8_t continuation);

// One whole message behind a type-0 or a type-1 header, its body cut at `chunk_size` with the
// chunk stream's continuation byte between the pieces (0: never cut).
Buffer make_message0(std::uint8_t chunk_stream_id, MessageType type, std::uint32_t stream_id, std::uint32_t timestamp,
                     ByteView body, std::size_t chunk_size = 0);
Buffer make_message1(std::uint8_t chunk_stream_id, MessageType type, std::uint32_t timestamp_delta, ByteView body,
                     std::size_t chunk_size = 0);

// Big-endian writers.
void put_u16(Buffer& out, std::uint16_t v);
void put_u24(Buffer& out, std::uint32_t v);
void put_u32(Buffer& out, std::uint32_t v);

}  // namespace zeri::rtmp
