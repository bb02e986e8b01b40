/*
 * Turns received bytes into messages with a two-state loop in feed. Outside a payload it gathers
 * header bytes in head_ and tries parse_header; inside one it copies up to chunk_left_ bytes into
 * the body of the chunk stream current_ names. Once a body reaches its announced length, feed
 * first applies Set Chunk Size or Abort to its own state, then finish_message hands the message to
 * the caller, those two included.
 */
#include "rtmp/chunk_reader.h"

#include <fmt/format.h>

namespace zeri::rtmp {

namespace {

// Basic header of three bytes, type-0 message header, extended timestamp.
constexpr std::size_t kMaxHeader = 3 + 11 + 4;

std::uint32_t be24(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
}
std::uint32_t be32(const std::uint8_t* p) { return (std::uint32_t{p[0]} << 24) | be24(p + 1); }
std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

}  // namespace

std::expected<void, std::string> ChunkReader::fail(std::string text) {
    error_ = std::move(text);
    return std::unexpected(error_);
}

// Being between chunks is not enough: after the first 128 bytes of a 300-byte message in_payload_
// is false, yet its stream is still in_message.
bool ChunkReader::at_boundary() const {
    if (in_payload_ || !head_.empty()) return false;
    for (const auto& [id, st] : streams_)
        if (st.in_message) return false;
    return true;
}

// Changes no stream state until the header is whole, so after NeedMore the same bytes can be
// parsed again from the start with more behind them.
ChunkReader::Parse ChunkReader::parse_header(ByteView head, std::size_t& used) {
    if (head.empty()) return Parse::NeedMore;
    const unsigned fmt = head[0] >> 6;
    std::uint32_t csid = head[0] & 0x3F;
    std::size_t p = 1;
    // The low six bits 0 and 1 announce longer ids: bytes 00 05 give 64 + 5 = 69, and 01 02 01
    // give 64 + 2 + 256 = 322.
    if (csid == 0) {
        if (head.size() < 2) return Parse::NeedMore;
        csid = 64 + head[1];
        p = 2;
    } else if (csid == 1) {
        if (head.size() < 3) return Parse::NeedMore;
        csid = 64 + head[1] + 256u * head[2];
        p = 3;
    }
    static constexpr std::size_t kMessageHeader[4] = {11, 7, 3, 0};
    const std::size_t fields = kMessageHeader[fmt];
    if (head.size() < p + fields) return Parse::NeedMore;

    auto found = streams_.find(csid);
    if (fmt != 0 && (found == streams_.end() || !found->second.has_header)) {
        error_ = fmt::format("chunk stream {} continues a message header it never had", csid);
        return Parse::Failed;
    }
    // Types 0 to 2 start a message, and types 0 and 1 would replace the length that the bytes
    // already held are measured against.
    if (fmt != 3 && found != streams_.end() && found->second.in_message) {
        error_ = fmt::format("chunk stream {} began a new message before the last one was whole", csid);
        return Parse::Failed;
    }

    const std::uint8_t* f = head.data() + p;
    const std::uint32_t time_field = fmt == 3 ? 0 : be24(f);
    // A type-3 header has no time field to show whether four more bytes follow, so the stream's
    // last header of another type decides.
    const bool extended = fmt == 3 ? found->second.extended : time_field == kExtendedTimestamp;
    const std::size_t total = p + fields + (extended ? 4 : 0);
    if (head.size() < total) return Parse::NeedMore;
    const std::uint32_t time = extended ? be32(head.data() + p + fields) : time_field;

    StreamState& st = found != streams_.end() ? found->second : streams_[csid];
    bool begins = true;
    switch (fmt) {
        case 0:
            st.timestamp = time;
            // A type-3 header that starts the next message adds this timestamp again.
            st.delta = time;
            st.length = be24(f + 3);
            st.type = f[6];
            st.stream_id = le32(f + 7);
            break;
        case 1:
            st.delta = time;
            st.timestamp += time;
            st.length = be24(f + 3);
            st.type = f[6];
            break;
        case 2:
            st.delta = time;
            st.timestamp += time;
            break;
        default:
            // Mid-message, type 3 only continues the body. Otherwise it starts a message: type 0
            // at 1000, type 1 with delta 20 and then type 3 give 1000, 1020 and 1040.
            if (st.in_message) begins = false;
            else st.timestamp += st.delta;
            break;
    }
    if (fmt != 3) st.extended = extended;
    st.has_header = true;
    if (begins) {
        st.in_message = true;
        st.body.clear();
    }
    current_ = csid;
    // At chunk size 128 a 300-byte message comes as 128, 128 and 44 bytes.
    chunk_left_ = std::min<std::size_t>(chunk_size_, st.length - st.body.size());
    in_payload_ = true;
    used = total;
    return Parse::Done;
}

void ChunkReader::finish_message(StreamState& st, std::vector<Message>& out) {
    Message m{current_, st.type, st.stream_id, st.timestamp, std::move(st.body)};
    unfinished_ -= m.body.size();
    st.body = Buffer();
    st.in_message = false;
    out.push_back(std::move(m));
}

std::expected<void, std::string> ChunkReader::feed(ByteView bytes, std::vector<Message>& out) {
    if (!error_.empty()) return std::unexpected(error_);
    std::size_t pos = 0;
    // The second condition lets an empty message finish even when its header was the last of the
    // input.
    while (pos < bytes.size() || (in_payload_ && chunk_left_ == 0)) {
        if (!in_payload_) {
            const std::size_t before = head_.size();
            const std::size_t take = std::min(kMaxHeader - before, bytes.size() - pos);
            head_.insert(head_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                         bytes.begin() + static_cast<std::ptrdiff_t>(pos + take));
            std::size_t used = 0;
            switch (parse_header(head_, used)) {
                case Parse::Failed: return std::unexpected(error_);
                case Parse::NeedMore: pos += take; continue;
                case Parse::Done: break;
            }
            // head_ may hold bytes of earlier calls and some of the payload: with 5 held, 13 taken
            // and a 12-byte header, pos moves by 7 and the other 6 are read again as payload.
            pos += used - before;
            head_.clear();
            continue;
        }
        StreamState& st = streams_[current_];
        const std::size_t n = std::min(chunk_left_, bytes.size() - pos);
        if (unfinished_ + n > max_unfinished_)
            return fail(fmt::format("more than {} bytes of unfinished messages", max_unfinished_));
        st.body.insert(st.body.end(), bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                       bytes.begin() + static_cast<std::ptrdiff_t>(pos + n));
        unfinished_ += n;
        pos += n;
        chunk_left_ -= n;
        if (chunk_left_ > 0) continue;
        in_payload_ = false;
        if (st.body.size() < st.length) continue;

        const auto type = static_cast<MessageType>(st.type);
        const Buffer& body = st.body;
        if (type == MessageType::SetChunkSize) {
            if (body.size() < 4) return fail("Set Chunk Size without its four bytes");
            const std::uint32_t size = be32(body.data());
            if (size == 0 || size > 0x7FFFFFFF) return fail(fmt::format("invalid chunk size {}", size));
            chunk_size_ = size;
        } else if (type == MessageType::Abort && body.size() >= 4) {
            const std::uint32_t aborted = be32(body.data());
            // An Abort frees the half-read body, but the stream keeps its header, so later chunks
            // may still build on it.
            if (auto it = streams_.find(aborted); it != streams_.end() && it->second.in_message && aborted != current_) {
                unfinished_ -= it->second.body.size();
                it->second.body = Buffer();
                it->second.in_message = false;
            }
        }
        finish_message(st, out);
    }
    return {};
}

}  // namespace zeri::rtmp
