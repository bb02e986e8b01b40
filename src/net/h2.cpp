// HTTP/2 server side of one connection on nghttp2: a reader feeds the session, a writer drains
// it, and every complete request runs its dispatch in a coroutine of its own.
#include "net/h2.h"

#include <nghttp2/nghttp2.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <unordered_map>

#include "logger/log.h"
#include "net/reply.h"

namespace zeri::net {
ZLOG_FILE_TARGET()

namespace {

namespace asio = boost::asio;
using Wake = asio::experimental::channel<void(boost::system::error_code)>;

// The 24 bytes with which an HTTP/2 client must open its connection.
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::uint32_t kMaxStreams = 100;
constexpr std::uint32_t kMaxHeaderBytes = 64 * 1024;  // per request, counted as in SETTINGS
constexpr std::int32_t kStreamWindow = 1 << 20;
// 16 MiB for the whole connection against 1 MiB per stream, so sixteen uploads can fill their own
// windows before they hold one another up.
constexpr std::int32_t kConnWindow = 16 << 20;
constexpr std::size_t kConnBodyBudget = 256u << 20;    // request bytes buffered on one connection
constexpr std::size_t kMaxInflight = 2 * kMaxStreams;  // dispatches still running, reset streams included
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kWriteChunk = 64 * 1024;
constexpr auto kLinger = std::chrono::seconds(5);  // time given to flush our GOAWAY before closing

// One request and its reply. Conn::streams_ and the coroutine in Conn::run share ownership, so the
// object outlives the stream's close while a handler still reads req. After an await, check
// `closed` before touching nghttp2 with this id.
struct Stream {
    std::int32_t id = 0;
    Request req;
    std::uint32_t header_bytes = 0;
    std::optional<std::size_t> cookie_at;  // index of the merged "cookie" header
    std::string authority;
    bool has_host = false;
    std::size_t counted = 0;  // body bytes charged to the connection budget
    bool too_big = false;     // answered 413, the rest of the body is dropped
    bool dispatched = false;
    bool closed = false;
    // Set once the client no longer waits for this stream's reply; asked from any thread through
    // the request's client_left.
    std::shared_ptr<std::atomic<bool>> left = std::make_shared<std::atomic<bool>>(false);

    // reply body: from memory, then from a file; or made by a source
    std::string body;
    std::size_t body_off = 0;
    std::shared_ptr<const OpenFile> file;
    // Borrowed from `file`, which keeps the descriptor open; -1 means that no file part is left to
    // send.
    int fd = -1;
    std::uint64_t file_pos = 0;
    std::uint64_t file_left = 0;
    std::shared_ptr<BodySource> source;
    std::uint64_t source_left = 0;
    // or pumped in a piece at a time from a stream by the dispatch's coroutine
    std::shared_ptr<BodyStream> stream;
    std::string piece;
    std::size_t piece_off = 0;
    bool stream_ended = false;
    std::optional<Wake> taken;  // the piece is out (or the stream is gone): the pump goes on

    Stream() = default;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    // Lets go of the file or source as soon as the reply no longer needs it, without waiting for a
    // handler that still holds the Stream. Repeated calls do no harm.
    void close_file() {
        file.reset();
        fd = -1;
        source.reset();
    }
    // Does nothing for replies that are not streamed, since `taken` is then empty. The channel
    // holds one signal, so a second one before the pump wakes is dropped.
    void let_pump_on() {
        if (taken) taken->try_send(boost::system::error_code{});
    }
    void depart() { left->store(true); }
};

Response status_only(unsigned status) {
    Response r;
    r.status = status;
    return r;
}

// Only points at the text, so name and value must stay alive until the submit call that copies
// them.
nghttp2_nv make_nv(std::string_view name, std::string_view value) {
    return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
            reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
            NGHTTP2_NV_FLAG_NONE};
}
// The session and the streams on it. The reader feeds bytes to nghttp2, whose callbacks fill
// Stream objects and start run(); replies are submitted back to nghttp2, and the writer carries
// its output to the peer. The fields have no lock, so ex_ must not run two of these coroutines at
// the same time. Each run() holds a shared_ptr to the Conn, which may therefore outlive finish():
// ng_ is null from then on and has to be checked after every await.
class Conn : public std::enable_shared_from_this<Conn> {
public:
    Conn(asio::any_io_executor ex, H2Io io, ConnInfo info, Dispatch dispatch, std::size_t max_body)
        : ex_(ex),
          io_(std::move(io)),
          info_(std::move(info)),
          dispatch_(std::move(dispatch)),
          max_body_(max_body),
          wake_(ex, 1) {}
    ~Conn() {
        if (ng_) nghttp2_session_del(ng_);
    }

    bool start();
    Task<void> reader(std::string preread);
    Task<void> writer();
    void finish();

private:
    // nghttp2 callbacks
    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* ud);
    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t flags, void* ud);
    static int on_data_chunk(nghttp2_session*, std::uint8_t flags, std::int32_t id, const std::uint8_t* data,
                             std::size_t len, void* ud);
    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* ud);
    static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* ud);
    static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t error_code, void* ud);
    static int on_error(nghttp2_session*, int code, const char* msg, std::size_t len, void* ud);
    static ssize_t read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void* ud);

    // The pointer is good only until on_stream_close or finish() removes the entry, so don't keep
    // it across an await.
    Stream* stream(std::int32_t id) const {
        auto it = streams_.find(id);
        return it == streams_.end() ? nullptr : it->second.get();
    }
    bool feed(std::span<const char> bytes);
    // The channel buffers one signal. A wake sent while the writer is busy is found at its next
    // wait, and several collapse into one, which is enough because the writer drains all that is
    // pending.
    void wake() { wake_.try_send(boost::system::error_code{}); }
    void end_headers(Stream& st);
    // The peer closed, failed or sent GOAWAY with an error: no stream's reply is waited for any more.
    void depart_all() {
        for (auto& [id, st] : streams_) st->depart();
    }
    void start_dispatch(Stream& st);
    Task<void> run(std::shared_ptr<Stream> st);
    bool reply(Stream& st, Response resp);
    Task<void> pump(std::shared_ptr<Stream> st);
    void reject_too_big(Stream& st);
    bool declared_too_big(const Stream& st) const;
    // Zeroing `counted` makes a second call harmless: a refused upload is uncounted in
    // reject_too_big and again when its stream closes.
    void uncount(Stream& st) {
        budget_used_ -= st.counted;
        st.counted = 0;
    }

    asio::any_io_executor ex_;
    H2Io io_;
    ConnInfo info_;
    Dispatch dispatch_;
    std::size_t max_body_;
    Wake wake_;
    nghttp2_session* ng_ = nullptr;
    std::unordered_map<std::int32_t, std::shared_ptr<Stream>> streams_;
    // Sum of `counted` over the open streams. A body stays charged until its stream closes or is
    // refused, not just until its dispatch starts.
    std::size_t budget_used_ = 0;
    // Goes up in start_dispatch and down at the end of run(), not at stream close, so a client
    // can't get round the limit by resetting streams whose handlers still run.
    std::size_t inflight_ = 0;
    bool said_goaway_ = false;  // ours, sent when the client broke the protocol
};

// Prepares the session without any I/O: the SETTINGS frame is only queued here and leaves with the
// writer's first round. On failure the caller goes straight to finish().
bool Conn::start() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame_recv);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, on_frame_send);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_stream_close);
    nghttp2_session_callbacks_set_error_callback2(cbs, on_error);
    int rv = nghttp2_session_server_new(&ng_, cbs, this);
    // The session has taken its own copy of the callbacks, so the table can go whether or not
    // creation worked.
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) {
        ng_ = nullptr;
        ZLOG_WARN("cannot create http/2 session : {}", nghttp2_strerror(rv));
        return false;
    }
    const nghttp2_settings_entry iv[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderBytes},
    };
    rv = nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, iv, std::size(iv));
    // The SETTINGS window covers streams only. The connection, addressed as stream 0, has a window
    // of its own that has to be raised separately, or all uploads together would share the small
    // default.
    if (rv == 0) rv = nghttp2_session_set_local_window_size(ng_, NGHTTP2_FLAG_NONE, 0, kConnWindow);
    if (rv != 0) {
        ZLOG_WARN("cannot start http/2 session : {}", nghttp2_strerror(rv));
        return false;
    }
    return true;
}

// False when the session cannot go on (bad preface, flooding, internal failure).
bool Conn::feed(std::span<const char> bytes) {
    // The on_* receive callbacks run inside this call, so by the time it returns requests may have
    // been started and streams erased.
    auto rv = nghttp2_session_mem_recv(ng_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    if (rv < 0) {
        ZLOG_DEBUG("http/2 session from {}:{} failed : {}", info_.remote_addr, info_.remote_port,
                   nghttp2_strerror(static_cast<int>(rv)));
        return false;
    }
    // Incoming bytes often call for an answer, such as a SETTINGS acknowledgement or a window
    // update, and the writer may be asleep.
    if (nghttp2_session_want_write(ng_)) wake();
    return true;
}

// Returning from here ends the connection, because serve_h2 cancels the writer as soon as either
// side finishes. The bytes already read while the protocol was being recognised go in first, as
// the session must see the preface from its first byte.
Task<void> Conn::reader(std::string preread) {
    try {
        if (!preread.empty() && !feed(preread)) co_return;
        std::vector<char> buf(kReadChunk);
        while (nghttp2_session_want_read(ng_)) {
            std::size_t n = co_await io_.read_some(buf);
            if (n == 0) {
                ZLOG_DEBUG("http/2 peer {}:{} closed the connection", info_.remote_addr, info_.remote_port);
                depart_all();
                co_return;
            }
            if (!feed({buf.data(), n})) co_return;
        }
        // Nothing more to read (a GOAWAY): the writer flushes what is left and ends the pair. After
        // the client's, the replies' tail goes out as long as the client takes it (each write is
        // under the send limit, as any reply's); our own, sent on a fault of the client's, is
        // given kLinger.
        wake();
        // A timer set to the far future never fires by itself: the wait ends when the writer
        // finishes and this coroutine is cancelled. That cancellation arrives as an exception in
        // the handler below.
        asio::steady_timer linger(ex_, asio::steady_timer::time_point::max());
        if (said_goaway_) linger.expires_after(kLinger);
        co_await linger.async_wait(asio::use_awaitable);
    } catch (const std::exception& e) {
        ZLOG_DEBUG("http/2 read from {}:{} ended : {}", info_.remote_addr, info_.remote_port, e.what());
        depart_all();
    } catch (...) {
        ZLOG_DEBUG("http/2 read from {}:{} ended : unknown fault", info_.remote_addr, info_.remote_port);
        depart_all();
    }
}

// Gathers frames into larger writes, then sleeps until wake(). It returns when nghttp2 has nothing
// left to send and wants no more input, or when a write fails.
Task<void> Conn::writer() {
    try {
        std::string out;
        for (;;) {
            for (;;) {
                const std::uint8_t* data = nullptr;
                auto n = nghttp2_session_mem_send(ng_, &data);
                if (n < 0) {
                    ZLOG_DEBUG("http/2 send to {}:{} failed : {}", info_.remote_addr, info_.remote_port,
                               nghttp2_strerror(static_cast<int>(n)));
                    co_return;
                }
                if (n == 0) break;
                // nghttp2's buffer is valid only until the next call into the session, and
                // callbacks may run during the write, so the bytes are copied.
                out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
                // Four full DATA frames of 16,384 bytes plus 9 bytes of frame header make 65,572
                // and trigger a write. This also bounds what is held for a slow peer.
                if (out.size() >= kWriteChunk) {
                    co_await io_.write_all(out);
                    out.clear();
                }
            }
            if (!out.empty()) {
                co_await io_.write_all(out);
                out.clear();
                continue;  // more may have been submitted while we were writing
            }
            // Once nothing is read nothing more comes to send: the reader waits for this end.
            if (!nghttp2_session_want_read(ng_)) co_return;
            co_await wake_.async_receive(asio::use_awaitable);
        }
    } catch (const std::exception& e) {
        ZLOG_DEBUG("http/2 write to {}:{} ended : {}", info_.remote_addr, info_.remote_port, e.what());
    } catch (...) {
        ZLOG_DEBUG("http/2 write to {}:{} ended : unknown fault", info_.remote_addr, info_.remote_port);
    }
}

// Runs after both reader and writer have ended, since it deletes the session they use. Handlers
// may still be running and holding this object, so it is left in a state that they can recognise:
// no session, every stream closed.
void Conn::finish() {
    // Dispatches still running see their stream closed and drop the reply.
    for (auto& [id, st] : streams_) {
        st->closed = true;
        st->depart();
        st->let_pump_on();
    }
    // The session goes before the streams, because its data providers hold raw pointers to them.
    if (ng_) nghttp2_session_del(ng_);
    ng_ = nullptr;
    streams_.clear();
    // Drops the connection's callables now; otherwise a slow handler would keep alive whatever
    // they hold.
    io_ = {};
    wake_.close();
}

int Conn::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
    auto* self = static_cast<Conn*>(ud);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto st = std::make_shared<Stream>();
    st->id = frame->hd.stream_id;
    st->req.remote_addr = self->info_.remote_addr;
    st->req.remote_port = self->info_.remote_port;
    st->req.http_version = 20;
    // Captures the shared flag and not the Stream. The handler can ask after the stream is gone,
    // and the request doesn't end up owning the object that contains it.
    st->req.client_left = [left = st->left] { return left->load(); };
    self->streams_[st->id] = std::move(st);
    return 0;
}

// Called once for each header field. Pseudo-headers fill the request's own fields, others such as
// ":scheme" are dropped, and regular headers are appended in order of arrival.
int Conn::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name_p, std::size_t namelen,
                    const std::uint8_t* value_p, std::size_t valuelen, std::uint8_t, void* ud) {
    auto* self = static_cast<Conn*>(ud);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers
    Stream* st = self->stream(frame->hd.stream_id);
    if (!st) return 0;
    // 32 bytes of overhead per field, as the protocol counts a header list: "host" with the value
    // "a" costs 37. Cookie crumbs are charged one by one although they are merged.
    st->header_bytes += static_cast<std::uint32_t>(namelen + valuelen + 32);
    if (st->header_bytes > kMaxHeaderBytes) {
        ZLOG_DEBUG("http/2 request headers from {}:{} too large", self->info_.remote_addr, self->info_.remote_port);
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
    }
    std::string_view name(reinterpret_cast<const char*>(name_p), namelen);
    std::string_view value(reinterpret_cast<const char*>(value_p), valuelen);
    Request& req = st->req;
    if (name.starts_with(':')) {
        if (name == ":method") {
            req.method_name = value;
            req.method = method_from_text(value);
        } else if (name == ":path") {
            req.target = value;
            // "/a?x=1" gives path "/a" and query "x=1". Without a '?' the path is the whole target
            // and the query is empty.
            auto q = value.find('?');
            req.path = value.substr(0, q);
            req.query = q == std::string_view::npos ? std::string_view{} : value.substr(q + 1);
        } else if (name == ":authority") {
            // Kept aside, because a "host" header may still follow and takes precedence;
            // end_headers decides.
            st->authority = value;
        }
        return 0;
    }
    if (name == "cookie") {
        // HTTP/2 lets clients split cookies into crumbs; handlers expect the single HTTP/1.1 header.
        if (st->cookie_at) {
            // Reached by index, since appending headers may have moved the items. Crumbs "a=1" and
            // "b=2" become "a=1; b=2".
            auto& merged = req.headers.items[*st->cookie_at].second;
            merged.append("; ").append(value);
            return 0;
        }
        // The position the append below is about to fill.
        st->cookie_at = req.headers.items.size();
    } else if (name == "host") {
        st->has_host = true;
    }
    req.headers.items.emplace_back(std::string(name), std::string(value));
    return 0;
}

// Gives handlers the "host" header they would see in HTTP/1.1. It runs once the request's header
// block is complete, so has_host is final.
void Conn::end_headers(Stream& st) {
    if (!st.has_host && !st.authority.empty()) st.req.headers.items.emplace_back("host", std::move(st.authority));
}

// Returns 0 even when it refuses the body: an error from this callback would end the whole session
// and every other stream with it.
int Conn::on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                        void* ud) {
    auto* self = static_cast<Conn*>(ud);
    Stream* st = self->stream(id);
    if (!st || st->too_big || st->dispatched) return 0;
    // Both bounds are checked before anything is copied. With 268,435,000 bytes already buffered
    // on the connection, a chunk of 1,000 is refused even if its own request is small.
    if (st->req.body.size() + len > self->max_body_ || self->budget_used_ + len > kConnBodyBudget) {
        self->reject_too_big(*st);
        return 0;
    }
    st->req.body.append(reinterpret_cast<const char*>(data), len);
    st->counted += len;
    self->budget_used_ += len;
    return 0;
}

// Runs when a frame is complete, after its headers or data went through the callbacks above.
// END_STREAM may sit on the request's HEADERS (no body), on the last DATA frame or on trailers;
// each of them starts the dispatch.
int Conn::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
    auto* self = static_cast<Conn*>(ud);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
        // A graceful GOAWAY stops only the streams we would open; the client's own requests
        // still complete. Only one that names an error gives them up.
        if (frame->goaway.error_code != NGHTTP2_NO_ERROR) self->depart_all();
        return 0;
    }
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Stream* st = self->stream(frame->hd.stream_id);
    if (!st || st->too_big || st->dispatched) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        self->end_headers(*st);
        // A declared length above the bound is refused before any of the body arrives.
        if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM) && self->declared_too_big(*st)) {
            self->reject_too_big(*st);
            return 0;
        }
    }
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) self->start_dispatch(*st);
    return 0;
}

int Conn::on_frame_send(nghttp2_session* ng, const nghttp2_frame* frame, void* ud) {
    auto* self = static_cast<Conn*>(ud);
    // No code here submits a GOAWAY, so one being sent comes from nghttp2 itself on a protocol
    // fault. The reader uses this to choose between lingering for kLinger and waiting without
    // limit.
    if (frame->hd.type == NGHTTP2_GOAWAY) self->said_goaway_ = true;
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
        return 0;
    Stream* st = self->stream(frame->hd.stream_id);
    // The 413 is out: ask the client to stop uploading, without error.
    if (st && st->too_big && !nghttp2_session_get_stream_remote_close(ng, st->id))
        nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_NO_ERROR);
    return 0;
}

// nghttp2 is done with the stream, whether completed or reset. The flags are set and the pump
// released before the erase, which may destroy the Stream unless run() still holds it; `st` must
// not be used after that.
int Conn::on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t error_code, void* ud) {
    auto* self = static_cast<Conn*>(ud);
    auto it = self->streams_.find(id);
    if (it == self->streams_.end()) return 0;
    Stream& st = *it->second;
    if (error_code != NGHTTP2_NO_ERROR)
        ZLOG_DEBUG("http/2 stream {} from {}:{} closed : {}", id, self->info_.remote_addr, self->info_.remote_port,
                   nghttp2_http2_strerror(error_code));
    st.closed = true;
    st.depart();  // reset, or its reply is over
    st.close_file();
    st.let_pump_on();
    self->uncount(st);
    self->streams_.erase(it);
    return 0;
}

int Conn::on_error(nghttp2_session*, int, const char* msg, std::size_t len, void* ud) {
    auto* self = static_cast<Conn*>(ud);
    ZLOG_DEBUG("http/2 protocol error from {}:{} : {}", self->info_.remote_addr, self->info_.remote_port,
               std::string_view(msg, len));
    return 0;
}

// Answers 413 while the client may still be uploading. too_big makes the callbacks ignore the rest
// of this stream, and on_frame_send resets it once the answer is out.
void Conn::reject_too_big(Stream& st) {
    ZLOG_DEBUG("http/2 request body from {}:{} above {} bytes", info_.remote_addr, info_.remote_port, max_body_);
    st.too_big = true;
    uncount(st);
    // The swap gives the memory back at once, which clear() need not do.
    std::string().swap(st.req.body);
    const nghttp2_nv nva[] = {make_nv(":status", "413"), make_nv("content-length", "0")};
    // Without a data provider the HEADERS frame carries END_STREAM, which is what on_frame_send
    // looks for.
    if (nghttp2_submit_response(ng_, st.id, nva, std::size(nva), nullptr) != 0)
        nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_REFUSED_STREAM);
}

// Exactly max_body_ bytes is allowed. A length that can't be parsed or overflows 64 bits counts as
// not too big here; on_data_chunk still bounds what actually arrives.
bool Conn::declared_too_big(const Stream& st) const {
    for (const auto& [name, value] : st.req.headers.items) {
        if (name != "content-length") continue;
        std::uint64_t n = 0;
        auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        return ec == std::errc{} && n > max_body_;
    }
    return false;
}

void Conn::start_dispatch(Stream& st) {
    // Set before the limit check, so that later frames of a refused stream are ignored as well.
    st.dispatched = true;
    if (inflight_ >= kMaxInflight) {
        ZLOG_DEBUG("http/2 peer {}:{} has too many requests running", info_.remote_addr, info_.remote_port);
        // REFUSED_STREAM tells the client that the request was not processed, so it may send it
        // again.
        nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_REFUSED_STREAM);
        return;
    }
    ++inflight_;
    asio::co_spawn(
        ex_, [self = shared_from_this(), st = streams_.at(st.id)]() { return self->run(st); }, asio::detached);
}

// Takes one request from dispatch to reply. A handler that throws becomes a 500, and the reply is
// dropped if the stream closed in the meantime.
Task<void> Conn::run(std::shared_ptr<Stream> st) {
    auto self = shared_from_this();  // the connection may end while the handler runs
    Response resp;
    try {
        co_await asio::post(ex_, asio::use_awaitable);  // never inside an nghttp2 callback
        resp = co_await dispatch_(st->req);
    } catch (const std::exception& e) {
        ZLOG_WARN("http/2 request {} failed : {}", st->req.path, e.what());
        resp = status_only(500);
    } catch (...) {
        ZLOG_WARN("http/2 request {} failed : unknown fault", st->req.path);
        resp = status_only(500);
    }
    bool pumping = false;
    try {
        pumping = reply(*st, std::move(resp));
    } catch (const std::exception& e) {
        ZLOG_WARN("http/2 reply to {} failed : {}", st->req.path, e.what());
    } catch (...) {
        ZLOG_WARN("http/2 reply to {} failed : unknown fault", st->req.path);
    }
    // A streamed body counts as running until its last piece is out.
    if (pumping) co_await pump(st);
    --inflight_;
}

// The pieces of a streamed body, each made once the one before is taken by nghttp2: one piece
// held at a time, and nothing made for a client that reads slowly or is gone.
Task<void> Conn::pump(std::shared_ptr<Stream> st) {
    std::string piece;
    for (;;) {
        bool made = false;
        try {
            // Three outcomes: false is a failure, true with bytes is a piece, and true with an
            // empty piece is the regular end.
            made = co_await st->stream->next(piece);
        } catch (const std::exception& e) {
            ZLOG_WARN("reply body could not be made on stream {} : {}", st->id, e.what());
        }
        // The client or the whole connection may have gone while the piece was being made.
        if (!ng_ || st->closed) co_return;
        if (!made) {
            // A reset lets the client tell a broken body from a complete one, which a plain end of
            // stream would hide.
            nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_INTERNAL_ERROR);
            wake();
            co_return;
        }
        st->stream_ended = piece.empty();
        // The swap hands the used-up buffer back to next() for the following piece. The fields
        // must all be set before the resume below, which lets nghttp2 ask read_body again.
        std::swap(st->piece, piece);
        st->piece_off = 0;
        // The result is ignored on purpose: when nghttp2 has not asked for data yet, nothing is
        // deferred and the call fails, but read_body will find the piece on its first call.
        nghttp2_session_resume_data(ng_, st->id);
        wake();
        if (st->stream_ended) co_return;
        // Resumed by read_body when the last byte of the piece is copied, or by the stream's
        // close. as_tuple gives the error as a value and not as an exception.
        auto [ec] = co_await st->taken->async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec || !ng_ || st->closed) co_return;
    }
}

// True when the body is a stream that the caller pumps in.
bool Conn::reply(Stream& st, Response resp) {
    if (!ng_ || st.closed) return false;  // connection gone or stream reset meanwhile
    ReplyPlan plan = prepare_reply(st.req, resp, Wire::Http2);
    // These two buffers must live until the submit call, since nva only points into them.
    const auto status_text = fmt::format_int(plan.status);
    const auto length_text = fmt::format_int(plan.length);
    std::vector<nghttp2_nv> nva;
    nva.reserve(resp.headers.items.size() + 3);
    // Pseudo-headers must come before the regular ones.
    nva.push_back(make_nv(":status", {status_text.data(), status_text.size()}));
    for (const auto& [name, value] : resp.headers.items) nva.push_back(make_nv(name, value));
    if (plan.states_length) nva.push_back(make_nv("content-length", {length_text.data(), length_text.size()}));
    nva.push_back(make_nv("date", http_date()));

    nghttp2_data_provider provider{};
    if (plan.send_body) {
        if (plan.stream) {
            st.stream = std::move(plan.stream);
            // Needed before the first read_body call, which may signal through it.
            st.taken.emplace(ex_, 1);
        } else if (plan.source) {
            st.source = std::move(plan.source);
            st.source_left = plan.length;
        } else {
            st.body = std::move(resp.body);
            st.body_off = 0;
            if (plan.fd >= 0) {
                // Keeps only the part that precedes the file's range. With a head of 100 and
                // file_bytes() of 1,000, read_body serves 100 bytes from memory and then 1,000
                // from the descriptor.
                st.body.resize(plan.head);
                st.fd = plan.fd;
                st.file_pos = plan.offset;
                st.file_left = plan.file_bytes();
                st.file = plan.release_file();
            }
        }
        // A raw pointer into the Stream, which streams_ keeps alive until nghttp2 reports the
        // stream closed.
        provider.source.ptr = &st;
        provider.read_callback = read_body;
    }
    // nghttp2 copies the header block here.
    int rv = nghttp2_submit_response(ng_, st.id, nva.data(), nva.size(), plan.send_body ? &provider : nullptr);
    if (rv != 0) {
        ZLOG_DEBUG("http/2 reply on stream {} not sent : {}", st.id, nghttp2_strerror(rv));
        st.close_file();
        return false;
    }
    wake();
    // False as well when no body is to be sent, because st.stream is then never set and there is
    // nothing to pump.
    return st.stream != nullptr;
}

// Called from nghttp2_session_mem_send in the writer, so it can't await. It returns the bytes put
// in buf, sets the EOF flag with or after the last of them, and defers when the pump has nothing
// ready.
ssize_t Conn::read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                        nghttp2_data_source* source, void*) {
    auto* st = static_cast<Stream*>(source->ptr);
    if (st->stream) {
        // True before the first piece too, as both values are then 0.
        if (st->piece_off == st->piece.size()) {
            if (!st->stream_ended) return NGHTTP2_ERR_DEFERRED;  // resumed by the pump
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            st->stream.reset();
            return 0;
        }
        const std::size_t n = std::min(length, st->piece.size() - st->piece_off);
        std::memcpy(buf, st->piece.data() + st->piece_off, n);
        st->piece_off += n;
        // A piece of 40,000 bytes asked for in steps of 16,384 goes out as 16,384, 16,384 and
        // 7,232; only the third step lets the pump make the next piece.
        if (st->piece_off == st->piece.size()) st->let_pump_on();
        return static_cast<ssize_t>(n);
    }
    if (st->source) {
        const std::span<const char> piece =
            st->source->next(static_cast<std::size_t>(std::min<std::uint64_t>(length, st->source_left)));
        // content-length may already have promised source_left bytes, so a source that stops early
        // is a failure and not an end. A piece longer than asked for would overrun buf.
        if (piece.empty() || piece.size() > st->source_left || piece.size() > length) {
            ZLOG_WARN("reply body could not be made on stream {}", st->id);
            st->close_file();
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
        }
        std::memcpy(buf, piece.data(), piece.size());
        st->source_left -= piece.size();
        if (st->source_left == 0) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            st->close_file();
        }
        return static_cast<ssize_t>(piece.size());
    }
    // What is in memory first (the whole body, or the head before a file's range).
    if (st->body_off < st->body.size()) {
        std::size_t n = std::min(length, st->body.size() - st->body_off);
        std::memcpy(buf, st->body.data() + st->body_off, n);
        st->body_off += n;
        if (st->body_off == st->body.size()) {
            std::string().swap(st->body);
            st->body_off = 0;
            // Without a file part the body ends with this chunk; otherwise the next call goes on
            // with the descriptor.
            if (st->fd < 0 || st->file_left == 0) {
                *flags |= NGHTTP2_DATA_FLAG_EOF;
                st->close_file();
            }
        }
        return static_cast<ssize_t>(n);
    }
    // Reached with an empty body: the stream ends with no bytes.
    if (st->fd < 0 || st->file_left == 0) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        st->close_file();
        return 0;
    }
    // Reading the file in frame-sized pieces keeps big downloads out of memory.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, st->file_left));
    ssize_t r;
    // pread takes its position from file_pos and leaves the descriptor's own offset alone, so
    // replies sharing one open file don't disturb each other. A read cut short by a signal is
    // repeated.
    do r = ::pread(st->fd, buf, want, static_cast<off_t>(st->file_pos));
    while (r < 0 && errno == EINTR);
    // Zero means the file is shorter than it was when the reply was planned. The length is already
    // announced, so the stream is reset and not ended short.
    if (r <= 0) {
        ZLOG_WARN("reply file ended early on stream {} : {}", st->id, r < 0 ? std::strerror(errno) : "end of file");
        st->close_file();
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
    }
    // A read may return less than `want`; the next call continues from the new position.
    st->file_pos += static_cast<std::uint64_t>(r);
    st->file_left -= static_cast<std::uint64_t>(r);
    if (st->file_left == 0) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        st->close_file();
    }
    return r;
}

}  // namespace

// Runs one connection to its end. The Conn has to be made by make_shared, because start_dispatch
// calls shared_from_this.
Task<void> serve_h2(H2Io io, std::string preread, ConnInfo info, Dispatch dispatch, std::size_t max_body) {
    std::shared_ptr<Conn> session;
    try {
        auto ex = co_await asio::this_coro::executor;
        session = std::make_shared<Conn>(ex, std::move(io), std::move(info), std::move(dispatch), max_body);
        if (session->start()) {
            using namespace asio::experimental::awaitable_operators;
            // Whichever side ends first (peer closed, failure, session over) cancels the other.
            co_await (session->reader(std::move(preread)) || session->writer());
        }
    } catch (const std::exception& e) {
        ZLOG_WARN("http/2 session failed : {}", e.what());
    } catch (...) {
        ZLOG_WARN("http/2 session failed : unknown fault");
    }
    // The `||` above completes only when both coroutines have stopped, so nothing is inside the
    // session when finish() deletes it.
    if (session) session->finish();
}

// Also true for a mere beginning of the preface: "PRI" passes and "PRO" does not. A true answer on
// fewer than 24 bytes therefore only means that it may still be HTTP/2.
bool looks_like_h2_preface(std::string_view bytes) {
    if (bytes.empty()) return false;
    const std::size_t n = std::min(bytes.size(), kPreface.size());
    return bytes.substr(0, n) == kPreface.substr(0, n);
}

}  // namespace zeri::net
