/*
 * Turns RTMP messages into chunk bytes, builds the messages a server sends, and reads commands
 * back into values. ChunkWriter keeps the last header of each chunk stream and the current chunk
 * size, and both shape the bytes of the next message, so one writer has to write a connection's
 * messages in the order they are sent. The builders encode a body first and then wrap it in a
 * message; nothing is cut into chunks until write() gets it.
 */
#include "support/rtmp_chunks.h"

#include <stdexcept>

namespace zeri::test {

using rtmp::Buffer;
using rtmp::kExtendedTimestamp;

namespace {

// Ids 2 to 63 fit in the first byte; 64 to 319 put 0 in its low six bits and id - 64 in a second
// byte. Larger ids put 1 there and id - 64 in two bytes, low byte first: 320 gives 256, written 00
// 01.
void basic_header(Buffer& out, unsigned fmt, std::uint32_t csid) {
    const auto top = static_cast<std::uint8_t>(fmt << 6);
    if (csid >= 2 && csid < 64) {
        out.push_back(static_cast<std::uint8_t>(top | csid));
    } else if (csid >= 64 && csid < 64 + 256) {
        out.push_back(top);
        out.push_back(static_cast<std::uint8_t>(csid - 64));
    } else {
        const std::uint32_t id = csid - 64;
        out.push_back(static_cast<std::uint8_t>(top | 1));
        out.push_back(static_cast<std::uint8_t>(id & 0xFF));
        out.push_back(static_cast<std::uint8_t>(id >> 8));
    }
}

}  // namespace

void ChunkWriter::write(const rtmp::Message& m, Buffer& out) {
    const auto length = static_cast<std::uint32_t>(m.body.size());
    auto found = last_.find(m.chunk_stream_id);
    unsigned fmt = 0;
    std::uint32_t field = m.timestamp;
    // Only a type 0 header carries the message stream id, so a change of it on this chunk stream
    // needs the full header again.
    if (found != last_.end() && found->second.stream_id == m.stream_id) {
        const Last& l = found->second;
        // Unsigned, so a timestamp that wraps still gives a small step: from 0xFFFFFFF0 to 0x10 is
        // 0x20.
        const std::uint32_t delta = m.timestamp - l.timestamp;
        field = delta;
        if (l.length != length || l.type != m.type) fmt = 1;
        else if (l.delta != delta) fmt = 2;
        else fmt = 3;
    }
    Last& l = last_[m.chunk_stream_id];
    if (fmt == 0) {
        // After a type 0 header its timestamp also counts as the delta. With equal length and
        // type, messages at 20 and 40 go out as types 0 and 3, since the step of 20 matches; one
        // at 70 then needs type 2 for its step of 30.
        l = Last{m.timestamp, m.timestamp, length, m.type, m.stream_id, m.timestamp >= kExtendedTimestamp};
    } else {
        // Type 3 has no timestamp field of its own, so it keeps the extended state of the header
        // before it.
        if (fmt != 3) l.extended = field >= kExtendedTimestamp;
        l.delta = fmt == 3 ? l.delta : field;
        l.timestamp = m.timestamp;
        l.length = length;
        l.type = m.type;
    }
    const std::uint32_t ext_value = fmt == 3 ? l.delta : field;

    basic_header(out, fmt, m.chunk_stream_id);
    // The 24-bit field holds just the marker when the value is extended; the full 32 bits follow
    // after the rest of the header.
    if (fmt <= 2) rtmp::put_u24(out, l.extended ? kExtendedTimestamp : field);
    if (fmt <= 1) {
        rtmp::put_u24(out, length);
        out.push_back(m.type);
    }
    // The message stream id goes low byte first, unlike the other numbers of the header.
    if (fmt == 0)
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(m.stream_id >> (8 * i)));
    if (l.extended) rtmp::put_u32(out, ext_value);

    std::size_t at = 0;
    // The body is tested after the first pass, so an empty message still gets its header. With a
    // chunk size of 128, a body of 300 bytes goes out as 128, 128 and 44, with a type 3 header
    // before the second and third.
    do {
        if (at > 0) {
            basic_header(out, 3, m.chunk_stream_id);
            // The extended value is repeated in each further chunk of the message, the same one as
            // in the first.
            if (l.extended) rtmp::put_u32(out, ext_value);
        }
        const std::size_t n = std::min<std::size_t>(chunk_size_, m.body.size() - at);
        out.insert(out.end(), m.body.begin() + static_cast<std::ptrdiff_t>(at),
                   m.body.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
    } while (at < m.body.size());

    // Taken over only now, because the message that announces the new size is itself still cut by
    // the old one. A body of 00 00 10 00 gives 4096, high byte first.
    if (m.type == static_cast<std::uint8_t>(rtmp::MessageType::SetChunkSize) && m.body.size() >= 4)
        chunk_size_ = (std::uint32_t{m.body[0]} << 24) | (std::uint32_t{m.body[1]} << 16) |
                      (std::uint32_t{m.body[2]} << 8) | m.body[3];
}

namespace {

// Protocol control messages go on chunk stream 2 and message stream 0, with timestamp 0.
rtmp::Message control(rtmp::MessageType type, Buffer body) {
    return rtmp::Message{2, static_cast<std::uint8_t>(type), 0, 0, std::move(body)};
}

}  // namespace

rtmp::Message set_chunk_size_message(std::uint32_t size) {
    Buffer body;
    rtmp::put_u32(body, size);
    return control(rtmp::MessageType::SetChunkSize, std::move(body));
}

rtmp::Message window_ack_size_message(std::uint32_t size) {
    Buffer body;
    rtmp::put_u32(body, size);
    return control(rtmp::MessageType::WindowAckSize, std::move(body));
}

rtmp::Message set_peer_bandwidth_message(std::uint32_t size, std::uint8_t limit) {
    Buffer body;
    rtmp::put_u32(body, size);
    body.push_back(limit);
    return control(rtmp::MessageType::SetPeerBandwidth, std::move(body));
}

rtmp::Message command_message(Buffer amf0_values, std::uint32_t stream_id, std::uint32_t chunk_stream) {
    return rtmp::Message{chunk_stream, static_cast<std::uint8_t>(rtmp::MessageType::Amf0Command), stream_id, 0,
                         std::move(amf0_values)};
}

namespace {

// The order of the calls is the order of the bytes: name, transaction, then the server's
// properties or a null in their place, and last the object with the status.
Buffer status_command(std::string_view name, double transaction, std::string_view level, std::string_view code,
                      std::string_view description, bool with_properties) {
    Buffer body;
    rtmp::Amf0Writer w(body);
    w.string(name).number(transaction);
    if (with_properties) {
        w.object_begin();
        w.key("fmsVer").string("FMS/3,0,1,123");
        w.key("capabilities").number(31);
        w.object_end();
    } else {
        w.null();
    }
    w.object_begin();
    w.key("level").string(level);
    w.key("code").string(code);
    w.key("description").string(description);
    w.key("objectEncoding").number(0);
    w.object_end();
    return body;
}

}  // namespace

rtmp::Message connect_result(std::string_view code, std::string_view description) {
    return command_message(status_command("_result", 1, "status", code, description, true));
}

rtmp::Message connect_error(std::string_view code, std::string_view description) {
    return command_message(status_command("_error", 1, "error", code, description, true));
}

rtmp::Message create_stream_result() {
    Buffer body;
    rtmp::Amf0Writer(body).string("_result").number(4).null().number(1);
    return command_message(std::move(body));
}

rtmp::Message on_status(std::string_view code, std::string_view level, std::string_view description) {
    // Transaction 0, as no reply is expected, and chunk stream 5, apart from the connection's
    // commands on 3.
    return command_message(status_command("onStatus", 0, level, code, description, false), 1, 5);
}

std::vector<rtmp::Amf0Value> command_values(const rtmp::Message& m) {
    auto values = rtmp::decode_amf0(m.body);
    // A body that does not decode gives an empty list, the same as a body with no values.
    return values ? std::move(*values) : std::vector<rtmp::Amf0Value>{};
}

std::string command_name(const rtmp::Message& m) {
    auto values = command_values(m);
    return !values.empty() && values[0].is_string() ? values[0].text : std::string();
}

// Spaces, newlines and '|' separate bytes and are skipped; text in single quotes is copied as it
// stands. "02 | 'ab'" gives 02 61 62.
Buffer hex(std::string_view spec) {
    Buffer out;
    std::size_t i = 0;
    auto digit = [&](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("bad hex digit in test bytes");
    };
    while (i < spec.size()) {
        const char c = spec[i];
        if (c == ' ' || c == '\n' || c == '|') {
            ++i;
        } else if (c == '\'') {
            // There is no escape, so quoted text cannot hold a quote itself.
            const auto end = spec.find('\'', i + 1);
            if (end == std::string_view::npos) throw std::invalid_argument("unclosed text in test bytes");
            for (std::size_t k = i + 1; k < end; ++k) out.push_back(static_cast<std::uint8_t>(spec[k]));
            i = end + 1;
        } else {
            // The two digits of a byte must stand together: "0 2" throws, as the space is taken
            // for the second digit.
            if (i + 1 >= spec.size()) throw std::invalid_argument("odd hex digits in test bytes");
            out.push_back(static_cast<std::uint8_t>(digit(c) * 16 + digit(spec[i + 1])));
            i += 2;
        }
    }
    return out;
}

}  // namespace zeri::test
