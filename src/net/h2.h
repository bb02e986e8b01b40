// HTTP/2 on one connection (nghttp2): ALPN "h2" on TLS, prior knowledge on plain TCP.
#pragma once
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "net/http.h"

namespace zeri::net {

// Byte stream of one accepted connection, type-erased so this module needs no stream type.
struct H2Io {
    // Reads some bytes; 0 at end of stream. Throws on errors (the session then ends).
    std::function<Task<std::size_t>(std::span<char>)> read_some;
    // Writes all bytes.
    std::function<Task<void>(std::span<const char>)> write_all;
};

struct ConnInfo {
    std::string remote_addr;
    std::uint16_t remote_port = 0;
};

// The server's per-request entry: runs middleware, routing and the handler; never throws.
using Dispatch = std::function<Task<Response>(Request&)>;

// Default bound of one raw request body (before Content-Encoding is undone).
inline constexpr std::size_t kH2MaxBody = 64 * 1024 * 1024;

// Serves HTTP/2 until the peer closes or the connection fails; never throws. `preread` holds
// bytes already read from the stream (the client preface, when prior knowledge was detected).
// `max_body` bounds each request body before decoding (bodies are decoded by the dispatch side);
// a larger one is answered 413 and its stream reset. Each complete request runs `dispatch` in
// its own coroutine on the caller's executor, so the streams of a connection are served
// concurrently; everything of the connection stays on that executor.
Task<void> serve_h2(H2Io io, std::string preread, ConnInfo info, Dispatch dispatch,
                    std::size_t max_body = kH2MaxBody);

// True when `bytes` is non-empty and either starts with the whole HTTP/2 client preface or is
// a prefix of it (read more before deciding).
bool looks_like_h2_preface(std::string_view bytes);

}  // namespace zeri::net
