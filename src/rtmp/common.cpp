/*
 * Lays out RTMP messages byte by byte. make_message0 and make_message1 write a header holding the
 * body's length, then hand the body to append_chunked, which cuts it when a chunk size is given.
 * The writers append to the buffer they are passed, so the order of calls is the order on the
 * wire.
 */
#include "rtmp/common.h"

namespace zeri::rtmp {

void put_u16(Buffer& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void put_u24(Buffer& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void put_u32(Buffer& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    put_u24(out, v & 0xFFFFFF);
}

void ChunkHeader0::append_to(Buffer& out) const {
    // The value 0xFFFFFF itself needs the extra field too, since it is the marker: 0x1000000 is
    // written as FF FF FF here and as 01 00 00 00 after the stream id.
    const bool extended = timestamp >= kExtendedTimestamp;
    out.push_back(static_cast<std::uint8_t>(fmt + chunk_stream_id));
    put_u24(out, extended ? kExtendedTimestamp : timestamp);
    put_u24(out, message_length & 0xFFFFFF);
    out.push_back(message_type_id);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(stream_id >> (8 * i)));
    if (extended) put_u32(out, timestamp);
}

Buffer ChunkHeader0::to_buffer() const {
    Buffer out;
    out.reserve(16);
    append_to(out);
    return out;
}

void ChunkHeader1::append_to(Buffer& out) const {
    out.push_back(static_cast<std::uint8_t>(fmt + chunk_stream_id));
    put_u24(out, timestamp_delta & 0xFFFFFF);
    put_u24(out, message_length & 0xFFFFFF);
    out.push_back(message_type_id);
}

Buffer ChunkHeader1::to_buffer() const {
    Buffer out;
    out.reserve(8);
    append_to(out);
    return out;
}

void append_chunked(Buffer& out, ByteView body, std::size_t chunk_size, std::uint8_t continuation) {
    // A zero size must leave here, or the division below would fail and the loop would never
    // advance.
    if (chunk_size == 0 || body.size() <= chunk_size) {
        out.insert(out.end(), body.begin(), body.end());
        return;
    }
    // Room for the most continuation bytes possible: 8192 bytes at 4096 reserve two and use one,
    // because none follows the last piece.
    out.reserve(out.size() + body.size() + body.size() / chunk_size);
    for (std::size_t at = 0; at < body.size(); at += chunk_size) {
        if (at > 0) out.push_back(continuation);
        const std::size_t n = std::min(chunk_size, body.size() - at);
        out.insert(out.end(), body.begin() + static_cast<std::ptrdiff_t>(at),
                   body.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
}

Buffer make_message0(std::uint8_t chunk_stream_id, MessageType type, std::uint32_t stream_id, std::uint32_t timestamp,
                     ByteView body, std::size_t chunk_size) {
    Buffer out;
    out.reserve(16 + body.size() + (chunk_size ? body.size() / chunk_size : 0));
    // The length counts the body alone: 10000 bytes cut at 4096 are announced as 10000, though
    // 10002 follow the header.
    ChunkHeader0{.timestamp = timestamp,
                 .message_length = static_cast<std::uint32_t>(body.size()),
                 .stream_id = stream_id,
                 .chunk_stream_id = chunk_stream_id,
                 .message_type_id = static_cast<std::uint8_t>(type)}
        .append_to(out);
    append_chunked(out, body, chunk_size, continuation_byte(chunk_stream_id));
    return out;
}

Buffer make_message1(std::uint8_t chunk_stream_id, MessageType type, std::uint32_t timestamp_delta, ByteView body,
                     std::size_t chunk_size) {
    Buffer out;
    out.reserve(8 + body.size() + (chunk_size ? body.size() / chunk_size : 0));
    // With no stream id in this header, the receiver keeps the one from the previous message on
    // this chunk stream, so a type-0 message must have gone first.
    ChunkHeader1{.timestamp_delta = timestamp_delta,
                 .message_length = static_cast<std::uint32_t>(body.size()),
                 .chunk_stream_id = chunk_stream_id,
                 .message_type_id = static_cast<std::uint8_t>(type)}
        .append_to(out);
    append_chunked(out, body, chunk_size, continuation_byte(chunk_stream_id));
    return out;
}

}  // namespace zeri::rtmp
