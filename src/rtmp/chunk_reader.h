// Reassembles the messages of an RTMP chunk stream as its bytes arrive, however they are cut:
// basic headers of one to three bytes, chunk types 0 to 3 with the state of each chunk stream,
// extended timestamps, the peer's Set Chunk Size and Abort. Bytes in, messages out; no I/O.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <unordered_map>
#include <vector>

#include "rtmp/common.h"

namespace zeri::rtmp {

struct Message {
    std::uint32_t chunk_stream_id = 0;
    std::uint8_t type = 0;
    std::uint32_t stream_id = 0;
    std::uint32_t timestamp = 0;  // absolute, deltas added up (wrapping as 32-bit)
    Buffer body;

    bool operator==(const Message&) const = default;
};

class ChunkReader {
public:
    // `max_unfinished` bounds the bytes of messages begun and not yet whole, over every chunk
    // stream: a peer cannot make us hold more than that.
    explicit ChunkReader(std::size_t max_unfinished = 32 * 1024 * 1024) : max_unfinished_(max_unfinished) {}

    // Takes the next bytes; the messages they complete are appended to `out`, in order. After an
    // error the stream cannot be followed any more and every later call gives the same error.
    std::expected<void, std::string> feed(ByteView bytes, std::vector<Message>& out);

    // The chunk size the peer announced last (128 until it does).
    std::uint32_t chunk_size() const { return chunk_size_; }
    // True when no message is half read and no header is half received.
    bool at_boundary() const;

private:
    struct StreamState {
        bool has_header = false;
        std::uint32_t timestamp = 0;  // of the last message begun
        std::uint32_t delta = 0;      // what a type-3 header starting a message adds
        std::uint32_t length = 0;
        std::uint8_t type = 0;
        std::uint32_t stream_id = 0;
        bool extended = false;  // the last type 0-2 header had an extended timestamp
        bool in_message = false;
        Buffer body;  // of the message in progress
    };

    enum class Parse { Done, NeedMore, Failed };
    Parse parse_header(ByteView head, std::size_t& used);
    void finish_message(StreamState& st, std::vector<Message>& out);
    std::expected<void, std::string> fail(std::string text);

    std::unordered_map<std::uint32_t, StreamState> streams_;
    Buffer head_;                   // bytes of a chunk header not yet whole
    std::uint32_t current_ = 0;     // chunk stream whose payload is arriving
    std::size_t chunk_left_ = 0;    // payload bytes still due in the current chunk
    bool in_payload_ = false;
    std::uint32_t chunk_size_ = kDefaultChunkSize;
    std::size_t unfinished_ = 0;
    std::size_t max_unfinished_;
    std::string error_;
};

}  // namespace zeri::rtmp
