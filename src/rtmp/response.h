// What the publish exchange learns from the server: its messages reassembled from the chunk
// stream, the commands among them decoded from AMF0 and their status codes looked at.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "rtmp/amf0.h"
#include "rtmp/chunk_reader.h"
#include "rtmp/common.h"

namespace zeri::rtmp {

inline constexpr std::string_view kConnectSuccess = "NetConnection.Connect.Success";
inline constexpr std::string_view kPublishStart = "NetStream.Publish.Start";

class ReplyReader {
public:
    // Takes the bytes of one read. A `code` of "NetConnection.Connect.Success" in any object of
    // any command sets connected, "NetStream.Publish.Start" sets published; neither is cleared.
    // The count of messages the bytes completed, or the error of a chunk stream that cannot be
    // followed.
    std::expected<std::size_t, std::string> parse_response(ByteView bytes);

    std::uint32_t peer_chunk_size() const { return chunks_.chunk_size(); }
    bool connected() const { return connected_; }
    bool published() const { return published_; }
    // Set when the server refused: an _error to connect, or an error status of the stream. Its
    // code and description.
    const std::optional<std::string>& refusal() const { return refusal_; }

private:
    void look_at(const Message& m);
    void look_for_codes(const Amf0Value& v, int depth);

    ChunkReader chunks_;
    std::vector<Message> messages_;
    bool connected_ = false;
    bool published_ = false;
    std::optional<std::string> refusal_;
};

}  // namespace zeri::rtmp
