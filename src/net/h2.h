// HTTP/2 on one connection (nghttp2): ALPN "h2" on TLS, prior knowledge on plain TCP.
#pragma once
#include <cstddef>
#include <functional>
#include <span>
#include <string>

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

// Serves HTTP/2 until the peer closes or the connection fails. `preread` holds bytes already
// read from the stream (the client preface, when prior knowledge was detected).
// `max_body` bounds each request body before decoding (bodies are decoded by the dispatch side).
Task<void> serve_h2(H2Io io, std::string preread, ConnInfo info, Dispatch dispatch);

// True when `bytes` start with (a prefix of) the HTTP/2 client preface.
bool looks_like_h2_preface(std::string_view bytes);

}  // namespace zeri::net
