// What an RTMP server sends us, as the chunk reassembler and the reply reader take it. The same
// messages (or the same refusal) whether the bytes come whole or cut anywhere; and the messages,
// cut into chunks again at another size by a writer of their own, reassemble to themselves.
#include <fmt/format.h>

#include "fuzz.h"
#include "rtmp/chunk_reader.h"
#include "rtmp/response.h"
#include "support/rtmp_chunks.h"

using namespace zeri;
using rtmp::Buffer;
using rtmp::ByteView;
using rtmp::Message;

namespace {

std::string describe(const std::vector<Message>& ms, std::size_t from = 0) {
    std::string out;
    for (std::size_t i = from; i < ms.size(); ++i) {
        const auto& m = ms[i];
        out += fmt::format("cs{} t{} s{} @{} {}\n", m.chunk_stream_id, m.type, m.stream_id, m.timestamp,
                           fuzz::escaped(std::string_view(reinterpret_cast<const char*>(m.body.data()), m.body.size())));
    }
    return out;
}

struct Read {
    std::vector<Message> messages;
    std::string error;
};

// Fed in pieces whose sizes follow the bytes themselves, so every input cuts differently.
Read read(ByteView bytes, bool in_pieces) {
    Read r;
    rtmp::ChunkReader reader;
    std::size_t at = 0;
    std::uint32_t state = static_cast<std::uint32_t>(bytes.size()) * 2654435761u;
    while (at < bytes.size()) {
        std::size_t n = bytes.size() - at;
        if (in_pieces) {
            state = state * 1103515245u + 12345u + bytes[at];
            n = std::min<std::size_t>(n, 1 + (state >> 16) % 37);
        }
        auto ok = reader.feed(bytes.subspan(at, n), r.messages);
        if (!ok) {
            r.error = ok.error();
            break;
        }
        at += n;
    }
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView bytes(data, size);
    const Read whole = read(bytes, false);
    const Read pieces = read(bytes, true);
    FUZZ_CHECK(describe(whole.messages) == describe(pieces.messages) && whole.error == pieces.error,
               fmt::format("whole:\n{}{}\nin pieces:\n{}{}", describe(whole.messages), whole.error,
                           describe(pieces.messages), pieces.error));

    // The reply reader on the same bytes: whatever it finds, it neither fails differently nor
    // counts other messages.
    rtmp::ReplyReader replies;
    auto counted = replies.parse_response(bytes);
    FUZZ_CHECK(counted ? whole.error.empty() && *counted == whole.messages.size() : counted.error() == whole.error);

    if (!whole.error.empty()) return 0;
    // Again at another chunk size, announced first, with the headers a writer of our own picks.
    std::vector<Message> kept;
    for (const auto& m : whole.messages)
        if (m.type != static_cast<std::uint8_t>(rtmp::MessageType::SetChunkSize) &&
            m.type != static_cast<std::uint8_t>(rtmp::MessageType::Abort))
            kept.push_back(m);
    const std::uint32_t chunk_size = size == 0 ? 1 : 1 + data[size - 1] % 300;
    test::ChunkWriter writer;
    Buffer again;
    writer.write(test::set_chunk_size_message(chunk_size), again);
    for (const auto& m : kept) writer.write(m, again);
    const Read reread = read(again, true);
    FUZZ_CHECK(reread.error.empty() && !reread.messages.empty() &&
                   describe(reread.messages, 1) == describe(kept),
               fmt::format("chunk size {}\nfirst:\n{}\nagain:\n{}{}", chunk_size, describe(kept),
                           describe(reread.messages, 1), reread.error));
    return 0;
}
