// Light request/response types shared by every handler. No Beast in here.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/json.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"

namespace zeri::net {

template <class T>
using Task = boost::asio::awaitable<T>;

enum class Method : std::uint8_t { GET, HEAD, POST, PUT, DELETE, PATCH, OPTIONS, CONNECT, TRACE, OTHER };
inline constexpr Method GET = Method::GET;
inline constexpr Method HEAD = Method::HEAD;
inline constexpr Method POST = Method::POST;
inline constexpr Method PUT = Method::PUT;
inline constexpr Method DELETE = Method::DELETE;
inline constexpr Method PATCH = Method::PATCH;
inline constexpr Method OPTIONS = Method::OPTIONS;

Method method_from_text(std::string_view text);
std::string_view method_text(Method m);

// Header list in received order; names compared without regard to case.
struct Headers {
    std::vector<std::pair<std::string, std::string>> items;
    // First value of the header, or nullopt.
    std::optional<std::string_view> get(std::string_view name) const;
    void set(std::string name, std::string value);  // replaces every earlier one
    void add(std::string name, std::string value);
};

// Console session: the whole state travels in the cookie "id".
class Session {
public:
    std::optional<std::string> get(std::string_view key) const;
    void insert(std::string key, std::string value);
    void remove(std::string_view key);
    void clear();
    bool changed() const { return changed_; }
    const std::map<std::string, std::string>& entries() const { return entries_; }
    void load(std::map<std::string, std::string> entries) { entries_ = std::move(entries); changed_ = false; }

private:
    std::map<std::string, std::string> entries_;
    bool changed_ = false;
};

// A request body taken piece by piece as it arrives instead of into Request::body (uploads of
// many megabytes). The sink keeps what went wrong for its handler; the rest of the body is fed
// to it all the same.
class BodySink {
public:
    virtual ~BodySink() = default;
    virtual void write(std::string_view bytes) = 0;
};

struct RouteEntry;

struct Request {
    Method method = Method::GET;
    std::string method_name;   // as received ("GET", "PROPFIND", ...)
    std::string target;        // raw request target: path and query
    std::string path;          // raw path, not decoded, not normalised
    std::string query;         // raw query without "?", empty when none
    Headers headers;
    std::string body;          // already decoded from its Content-Encoding
    std::string remote_addr;   // peer address text ("" when unknown); IPv4-mapped IPv6 written as IPv4
    std::uint16_t remote_port = 0;
    int http_version = 11;     // 10, 11 or 20
    std::map<std::string, std::string, std::less<>> params;  // path parameters, raw segments
    Session* session = nullptr;  // console only
    std::shared_ptr<BodySink> sink;  // set for a route whose body streams (Route::stream); `body` stays empty
    // The route the method and path matched (nullptr for none), once `routed` (see App::route).
    const RouteEntry* route = nullptr;
    bool routed = false;
    // What start-up settled (peer roots, periods), from the server's application.
    const core::Context* context = &core::default_context();
    // Whether the client has gone (closed its end, or the connection failed) while the reply is
    // made; any thread may ask. Empty where the connection can not tell.
    std::function<bool()> client_left;

    // Path parameter by name; empty when the route has none of that name.
    const std::string& param(std::string_view name) const;
};

// Sets `path` and `query` from `target`, in origin or absolute form; a fragment is dropped.
void split_target(Request& req);

// An open file a reply reads from, shared by the copies of a response and closed with the last.
class OpenFile {
public:
    explicit OpenFile(int fd) noexcept : fd_(fd) {}
    ~OpenFile();
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// A body made while it goes out (an encrypted segment): exactly `size()` bytes, in pieces. A
// source is read once, by one writer.
class BodySource {
public:
    virtual ~BodySource() = default;
    virtual std::uint64_t size() const = 0;
    // The next bytes, at least one and at most `max` (> 0), valid until the next call; empty when
    // they can not be made, which aborts the reply (its length went out already). Called only
    // while bytes are left.
    virtual std::span<const char> next(std::size_t max) = 0;
};

// A body whose length is not known before it is made (a day's events, a peer's answer passed
// on): chunked on HTTP/1.1, up to the connection's close on HTTP/1.0, DATA frames on HTTP/2. Read
// once, by one writer, which sends each piece before it asks for the next, so no more than a
// piece is held at a time however long the body.
class BodyStream {
public:
    virtual ~BodyStream() = default;
    // The next bytes into `out` (emptied first); `out` left empty at the end. False when the body
    // can not be made whole: the reply is then cut off without its proper end, so the client can
    // not take a part for the whole.
    virtual Task<bool> next(std::string& out) = 0;
};

// The header our client sends with a request whose 200 body it passes on as it comes (a relay
// of ours): that body moves at the pace of the relay's own client, but only in the relay's pieces,
// far apart for a slow client. So a server of ours writes it untimed (over HTTP/1.1, all our
// client speaks) and leaves that pace to the relay's server, which faces the client and cuts it
// off once it takes nothing; the relay's request then closes. Its value is relay_mark().
inline constexpr std::string_view kRelayHeader = "Zeri-Relay";
// Random, made once per process and never shown: only a relay of this very process is written
// untimed; any other client that sends the header is timed as every client is.
const std::string& relay_mark();
// Whether the request carries this process's relay mark.
bool from_own_relay(const Headers& headers);

struct Response {
    unsigned status = 200;
    Headers headers;
    std::string body;
    // A body may end in a range of a file: `body` goes first (a head, often empty), then
    // `file_length` bytes from `file_offset` on, of the file at `file_path` (downloads, static
    // files) or of the open `file`. By path the range is cut at the end of the file, and a file
    // that is not a regular file or shorter than `file_offset` answers 500; a range the file can
    // not satisfy is the handler's 416 to give. An open file's range must lie whole within it
    // (its length came from the contents: a short body would be a corrupt one), else 500. Headers
    // are checked before they go out (see net/reply.h): a name that is no token or a value with
    // CR, LF, NUL answers 500.
    std::optional<std::string> file_path;
    std::shared_ptr<const OpenFile> file;
    std::uint64_t file_offset = 0;
    std::optional<std::uint64_t> file_length;
    // Or the whole body comes from here, `body` and the file left aside.
    std::shared_ptr<BodySource> source;
    // Or from here, its length unstated (see BodyStream).
    std::shared_ptr<BodyStream> stream;
};

using Handler = std::function<Task<Response>(Request&)>;
using HandlerFn = Task<Response> (*)(Request&);
using Next = std::function<Task<Response>(Request&)>;
using Middleware = std::function<Task<Response>(Request&, const Next&)>;

// Reply helpers.
Response reply_empty(unsigned status);
Response reply_text(unsigned status, std::string text, std::string_view content_type = "text/plain; charset=utf-8");
// Compact JSON body, content type application/json.
Response reply_json(unsigned status, const boost::json::value& v);
// The SimpleMessage envelope: {"code":N,"message":"..."}.
Response reply_message(unsigned code, std::string_view message);
// {"code":200,"data":v}
Response reply_data(const boost::json::value& v);
// {"code":200,"list":v}
Response reply_list(const boost::json::value& v);
// No reply at all, for a client that has gone: the connection closes (HTTP/1.1) or the stream is
// reset (HTTP/2) before any of it, so that nobody takes what was cut short for an answer.
Response reply_none();

}  // namespace zeri::net
