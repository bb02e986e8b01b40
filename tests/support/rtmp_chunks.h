// The server's side of an RTMP chunk stream, for fake peers and fuzz targets: messages cut into
// chunks with the smallest header each one allows (types 0 to 3), basic headers of one to three
// bytes and extended timestamps, as a server may send them.
#pragma once
#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "rtmp/amf0.h"
#include "rtmp/chunk_reader.h"
#include "rtmp/common.h"

namespace zeri::test {

class ChunkWriter {
public:
    explicit ChunkWriter(std::uint32_t chunk_size = rtmp::kDefaultChunkSize) : chunk_size_(chunk_size) {}

    // The chunks of one message, appended to `out`. A Set Chunk Size message written here
    // changes the size of the chunks after it.
    void write(const rtmp::Message& m, rtmp::Buffer& out);
    rtmp::Buffer write(const rtmp::Message& m) {
        rtmp::Buffer out;
        write(m, out);
        return out;
    }
    std::uint32_t chunk_size() const { return chunk_size_; }

private:
    struct Last {
        std::uint32_t timestamp = 0;
        std::uint32_t delta = 0;
        std::uint32_t length = 0;
        std::uint8_t type = 0;
        std::uint32_t stream_id = 0;
        bool extended = false;
    };
    std::uint32_t chunk_size_;
    std::map<std::uint32_t, Last> last_;
};

// Messages a server sends: protocol control and AMF0 commands.
rtmp::Message set_chunk_size_message(std::uint32_t size);
rtmp::Message window_ack_size_message(std::uint32_t size);
rtmp::Message set_peer_bandwidth_message(std::uint32_t size, std::uint8_t limit = 2);
// A command on chunk stream 3 (message stream `stream_id`) with the values as encoded bytes.
rtmp::Message command_message(rtmp::Buffer amf0_values, std::uint32_t stream_id = 0, std::uint32_t chunk_stream = 3);

// The usual answers of a server.
// "_result" to connect (transaction 1) with the status `code`.
rtmp::Message connect_result(std::string_view code = "NetConnection.Connect.Success",
                             std::string_view description = "Connection succeeded.");
// "_error" to connect.
rtmp::Message connect_error(std::string_view code = "NetConnection.Connect.Rejected",
                            std::string_view description = "Connection rejected.");
// "_result" to createStream (transaction 4): the message stream 1.
rtmp::Message create_stream_result();
// "onStatus" on message stream 1.
rtmp::Message on_status(std::string_view code, std::string_view level = "status",
                        std::string_view description = "");

// The values of an AMF0 command or data message, or the decoder's error.
std::vector<rtmp::Amf0Value> command_values(const rtmp::Message& m);
// The name of a command message ("" when it has none).
std::string command_name(const rtmp::Message& m);

// Bytes from a hex text with quoted texts: "02 00 04 'live' 00 00 09".
rtmp::Buffer hex(std::string_view spec);

}  // namespace zeri::test
