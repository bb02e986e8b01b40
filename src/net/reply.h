// Every reply is made ready for the wire here, once, for HTTP/1 and HTTP/2 alike: the final
// status, the file it streams, the length it states and the handler's headers. What a handler
// got wrong becomes a 500 with an error logged, never bytes on the wire.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "net/http.h"

namespace zeri::net {

enum class Wire : std::uint8_t { Http1, Http2 };

// What the writers send. Move-only: it holds the reply file while one is open.
struct ReplyPlan {
    unsigned status = 200;
    bool states_length = false;  // a content-length goes out (every status but 204 and 304)
    bool send_body = false;      // false for HEAD, 204, 304 and an empty body
    std::uint64_t length = 0;    // the stated length; the body's when it is sent
    // The body is `Response::body`, or its first `head` bytes and then `length - head` bytes of
    // the file `fd` (held by `file`) from `offset` on, or all of `source`, or all of `stream`
    // (no length stated then).
    std::size_t head = 0;
    int fd = -1;
    std::shared_ptr<const OpenFile> file;
    std::uint64_t offset = 0;
    std::shared_ptr<BodySource> source;
    std::shared_ptr<BodyStream> stream;
    bool chunked = false;        // HTTP/1.1: the stream goes out in chunks

    bool close = false;          // the handler asked for "connection: close", or an HTTP/1.0 stream ends with it
    // HTTP/1: the handler's own "connection" header (not "close") stays in its place among the
    // headers; the writer then adds none of its own, and says "close" in it when it closes.
    bool own_connection = false;
    std::size_t header_bytes = 0;  // names and values of the headers left in the response

    ReplyPlan() = default;
    ReplyPlan(ReplyPlan&& o) noexcept { *this = std::move(o); }
    ReplyPlan& operator=(ReplyPlan&& o) noexcept;
    ReplyPlan(const ReplyPlan&) = delete;
    ReplyPlan& operator=(const ReplyPlan&) = delete;

    // Hands the file over to the caller.
    std::shared_ptr<const OpenFile> release_file() {
        fd = -1;
        return std::move(file);
    }
    void close_file() { release_file(); }
    std::uint64_t file_bytes() const { return length - head; }
};

// Checks and settles `resp` as the answer to `req` on `wire`. Afterwards `resp.headers` holds
// exactly the handler's headers that go out (names in lower case on HTTP/2): what the server
// states itself (content-length, transfer-encoding, connection, date) and, on HTTP/2, the
// connection-specific headers are gone. A status below 200 or above 999, a header name that is
// no token, a value with a control character (CR, LF, NUL, ...), a file that is missing, not
// a regular file or shorter than the offset asked for, an open file shorter than its range: the
// reply becomes an empty 500.
ReplyPlan prepare_reply(const Request& req, Response& resp, Wire wire);

// RFC 9110: a header name is a token; a value holds no control character but HTAB.
bool is_header_name(std::string_view name);
bool is_header_value(std::string_view value);

// The Date header's value for now, made once a second per thread.
const std::string& http_date();

}  // namespace zeri::net
