// HTTP/1.1 on one server connection: a quick reader for plain heads, Beast's parser for the
// rest, and the reply written from what prepare_reply settled.
#include "net/http1_conn.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cerrno>
#include <cstring>

#include "core/runtime.h"
#include "logger/log.h"
#include "net/quick_head.h"
#include "net/reply.h"
#include "net/request_parser.h"
#include "util/ascii.h"

ZLOG_TARGET("zeri::net::server");

namespace zeri::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using namespace std::string_view_literals;

namespace {

// Ready for the next request on the connection, keeping what the previous one allocated
// unless that was large.
void reuse(Request& req) {
    constexpr std::size_t kKept = 64 * 1024;
    req.method = Method::GET;
    req.method_name.clear();
    req.target.clear();
    req.path.clear();
    req.query.clear();
    req.headers.items.clear();
    if (req.body.capacity() > kKept) req.body = std::string();
    req.body.clear();
    req.http_version = 11;
    req.params.clear();
    req.session = nullptr;
    req.sink.reset();
    req.route = nullptr;
    req.routed = false;
}

// A client that closed its end (or whose connection failed) no longer waits for the reply, even
// with bytes of it still unread: the socket's state tells, not what a read would bring first. A
// request sent ahead on an open connection is no leaving. A probe that outlives the connection
// (a relay's watch) says gone without a look: the number may be another client's by then.
std::function<bool()> leaving_probe(std::shared_ptr<const SocketNumber> number) {
    return [number = std::move(number)] {
        const auto left = number->ask([](int fd) {
            pollfd p{.fd = fd, .events = POLLRDHUP, .revents = 0};
            int n;
            do n = ::poll(&p, 1, 0);
            while (n < 0 && errno == EINTR);
            return n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
        });
        return left.value_or(true);
    };
}

// The low unsent mark while a body made as it goes is written (see TimedSocket).
class UnsentLowMark {
public:
    explicit UnsentLowMark(TimedSocket& low) : low_(low) { low_.low_unsent_mark(true); }
    ~UnsentLowMark() { low_.low_unsent_mark(false); }
    UnsentLowMark(const UnsentLowMark&) = delete;
    UnsentLowMark& operator=(const UnsentLowMark&) = delete;

private:
    TimedSocket& low_;
};

std::string_view buffered(const beast::flat_buffer& buf) {
    return {static_cast<const char*>(buf.data().data()), buf.size()};
}

bool is_parse_error(const boost::system::error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category();
}

// The status line and headers of a reply, from what prepare_reply settled: the handler's
// headers are checked and counted already. A plain function, so that what it uses stays on the
// stack and out of the writer's coroutine frame.
void build_head(std::string& head, const Request& req, const Response& resp, const ReplyPlan& plan, bool keep) {
    std::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(plan.status));
    if (reason == "<unknown-status>") reason = {};
    const auto status_text = fmt::format_int(plan.status);
    const auto length_text = fmt::format_int(plan.length);
    const std::string& date = http_date();
    const std::string_view connection = plan.own_connection     ? ""sv
                                        : !keep                  ? "connection: close\r\n"sv
                                        : req.http_version == 10 ? "connection: keep-alive\r\n"sv
                                                                 : ""sv;
    const std::string_view status_view(status_text.data(), status_text.size());
    const std::string_view length_view(length_text.data(), length_text.size());
    // Sized once (the handler's headers counted by prepare_reply while it checked them), then
    // filled with the same pieces.
    std::size_t header_size = plan.header_bytes + 4 * resp.headers.items.size();
    // The handler's own connection header says "close" when the connection ends after all.
    const bool close_own = plan.own_connection && !keep;
    if (close_own)
        for (const auto& [k, v] : resp.headers.items)
            if (util::iequals(k, "connection")) header_size = header_size - v.size() + "close"sv.size();
    constexpr std::string_view kChunked = "transfer-encoding: chunked\r\n";
    const std::size_t size = "HTTP/1.1 "sv.size() + status_view.size() + 1 + reason.size() + 2 + header_size +
                             (plan.states_length ? "content-length: "sv.size() + length_view.size() + 2 : 0) +
                             (plan.chunked ? kChunked.size() : 0) + "date: "sv.size() + date.size() + 2 +
                             connection.size() + 2;
    head.resize(size);
    char* out = head.data();
    auto put = [&out](std::string_view p) {
        std::memcpy(out, p.data(), p.size());
        out += p.size();
    };
    put("HTTP/1.1 "sv);
    put(status_view);
    put(" "sv);
    put(reason);
    put("\r\n"sv);
    const char* const headers_end = out + header_size;
    for (const auto& [k, v] : resp.headers.items) {
        const std::string_view value = close_own && util::iequals(k, "connection") ? "close"sv : std::string_view(v);
        if (k.size() + value.size() + 4 > static_cast<std::size_t>(headers_end - out))
            ZPANIC("reply headers changed after they were counted");
        put(k);
        put(": "sv);
        put(value);
        put("\r\n"sv);
    }
    if (out != headers_end) ZPANIC("reply headers changed after they were counted");
    if (plan.states_length) {
        put("content-length: "sv);
        put(length_view);
        put("\r\n"sv);
    }
    if (plan.chunked) put(kChunked);
    put("date: "sv);
    put(date);
    put("\r\n"sv);
    put(connection);
    put("\r\n"sv);
}

// The requests of one connection, one after the other.
class Http1Conn {
public:
    explicit Http1Conn(const ConnEnv& e) : env(e), settings(e.settings) {}

    template <class Stream>
    Task<void> run(bool& idle, Stream& s, TimedSocket& low, beast::flat_buffer& buf, const ConnInfo& info,
                   bool head_timer_running) {
        bool first = true;
        // Kept from one request to the next with the memory they hold.
        Request req;
        req.remote_addr = info.remote_addr;
        req.remote_port = info.remote_port;
        req.client_left = leaving_probe(low.number());
        std::string head;
        for (;;) {
            if (env.stopping()) co_return;
            idle = true;
            if (!first && buf.size() == 0) {
                low.expires_after(settings.keep_alive);
                // The client has only just been answered: let the other connections' work go
                // first, so that the read below finds its next request more often than not
                // instead of costing a call that comes back empty.
                co_await asio::post(low.get_executor(), asio::use_awaitable);
                auto [ec, n] = co_await s.async_read_some(buf.prepare(8192), kTuple);
                if (ec) co_return;
                buf.commit(n);
            }
            first = false;

            reuse(req);
            // Most heads arrive whole and plain: read in place. The rest goes through Beast.
            std::optional<QuickHead> quick;
            std::optional<RequestParser> parser;
            if (buf.size() > 0) quick = read_quick_head(buffered(buf), settings.header_limit, req);
            if (quick) {
                buf.consume(quick->size);
                head_timer_running = false;
            } else {
                parser.emplace(req);
                parser->header_limit(
                    static_cast<std::uint32_t>(std::min<std::size_t>(settings.header_limit, UINT32_MAX)));
                // Beast checks Content-Length against this while parsing the head; the route's own
                // limit is applied once the head tells the route.
                parser->body_limit(boost::none);
                if (!std::exchange(head_timer_running, false)) low.expires_after(settings.head_timeout);
                auto hec = co_await read_parsed(s, low, buf, *parser, true, std::nullopt);
                if (hec) {
                    if (hec == bhttp::error::header_limit)
                        co_await write_error(s, low, 431);
                    else if (hec != bhttp::error::end_of_stream && hec != bhttp::error::partial_message &&
                             is_parse_error(hec))
                        co_await write_error(s, low, 400);
                    co_return;
                }
            }
            idle = false;

            req.method = method_from_text(req.method_name);
            split_target(req);
            req.http_version = (quick ? quick->version : parser->version()) == 10 ? 10 : 11;

            const App& app = *env.worker.app;
            std::size_t limit = app.body_limit(req);
            std::optional<std::uint64_t> length = quick ? quick->content_length : std::nullopt;
            if (parser && parser->content_length()) length = *parser->content_length();
            if (length && *length > limit) {
                co_await write_error(s, low, 413);
                co_return;
            }
            req.sink = app.sink_for(req);
            if (quick) {
                if (length && !co_await read_length_body(s, low, buf, req, static_cast<std::size_t>(*length)))
                    co_return;
            } else {
                parser->body_limit(limit);
                if (!parser->is_done()) {
                    if (!co_await answer_continue(s, low, req)) co_return;
                    auto bec = co_await read_parsed(s, low, buf, *parser, false, settings.io_timeout);
                    if (bec == bhttp::error::body_limit) {
                        co_await write_error(s, low, 413);
                        co_return;
                    }
                    if (bec) {
                        if (bec != bhttp::error::partial_message && is_parse_error(bec))
                            co_await write_error(s, low, 400);
                        co_return;
                    }
                }
            }
            bool keep = quick ? quick->keep_alive : parser->keep_alive();
            low.expires_never();

            Response resp = co_await handle_request(app, req);
            const ReplyPlan plan = prepare_reply(req, resp, Wire::Http1);
            keep = keep && !plan.close && !env.stopping();
            bool ok = co_await write_response(s, low, req, resp, plan, keep, head);
            if (!ok || !keep) co_return;
        }
    }

private:
    // "100 Continue" for a client that waits for it before it sends the body.
    template <class Stream>
    Task<bool> answer_continue(Stream& s, TimedSocket& low, const Request& req) {
        auto expect = req.headers.get("expect");
        if (!expect || !util::iequals(*expect, "100-continue") || req.http_version != 11) co_return true;
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        low.send_limit(settings.io_timeout);
        auto [ec, n] = co_await asio::async_write(s, asio::buffer(kContinue), kTuple);
        co_return !ec;
    }

    // A body of a known length: what is buffered first, then reads under the I/O time-out.
    // False when the connection ends or fails before the body is whole.
    template <class Stream>
    Task<bool> read_length_body(Stream& s, TimedSocket& low, beast::flat_buffer& buf, Request& req,
                                std::size_t length) {
        std::size_t got = 0;
        if (!req.sink) req.body.reserve(length);
        auto take = [&] {
            std::size_t n = std::min(buf.size(), length - got);
            std::string_view piece(static_cast<const char*>(buf.data().data()), n);
            if (req.sink)
                req.sink->write(piece);
            else
                req.body.append(piece);
            got += n;
            buf.consume(n);
        };
        take();
        if (got == length) co_return true;
        if (!co_await answer_continue(s, low, req)) co_return false;
        while (got < length) {
            low.expires_after(settings.io_timeout);
            auto [ec, n] = co_await s.async_read_some(buf.prepare(beast::read_size(buf, 65536)), kTuple);
            buf.commit(n);
            if (ec) co_return false;
            take();
        }
        co_return true;
    }

    // Feeds the parser what `buf` already holds and reads only when that is not enough, so a
    // request that arrived whole costs no extra trip through the event loop. Up to the end of the
    // head, or of the whole message; the errors are those of Beast's own read operations.
    // `per_read`: a fresh deadline before each read (else the one set by the caller holds).
    template <class Stream, class Parser>
    Task<boost::system::error_code> read_parsed(Stream& s, TimedSocket& low, beast::flat_buffer& buf,
                                                Parser& parser, bool head_only,
                                                std::optional<std::chrono::steady_clock::duration> per_read) {
        auto done = [&] { return head_only ? parser.is_header_done() : parser.is_done(); };
        boost::system::error_code ec;
        while (!done()) {
            if (buf.size() > 0) {
                const std::size_t used = parser.put(buf.data(), ec);
                buf.consume(used);
                if (ec != bhttp::error::need_more) {
                    if (ec) co_return ec;
                    continue;
                }
                ec = {};
            }
            const std::size_t size = beast::read_size(buf, 65536);
            if (size == 0) co_return bhttp::error::buffer_overflow;
            if (per_read) low.expires_after(*per_read);
            auto [rec, n] = co_await s.async_read_some(buf.prepare(size), kTuple);
            buf.commit(n);
            if (rec == asio::error::eof) {
                if (!parser.got_some()) co_return bhttp::error::end_of_stream;
                parser.put_eof(ec);
                co_return ec;
            }
            if (rec) co_return rec;
        }
        co_return ec;
    }

    template <class Stream>
    Task<void> write_error(Stream& s, TimedSocket& low, unsigned status) {
        Request req;
        Response resp = reply_empty(status);
        const ReplyPlan plan = prepare_reply(req, resp, Wire::Http1);
        std::string head;
        co_await write_response(s, low, req, resp, plan, false, head);
    }

    // Buffers written in slices of kWriteChunk, each under a send limit of its own: the limit runs
    // between two writes, never over the whole. Untimed for a relay of ours (see kRelayHeader).
    template <class Stream, class Buffers>
    Task<bool> write_sliced(Stream& s, TimedSocket& low, const Buffers& buffers, bool timed = true) {
        beast::buffers_suffix<Buffers> rest(buffers);
        while (beast::buffer_bytes(rest) > 0) {
            if (timed)
                low.send_limit(settings.io_timeout);
            else
                low.expires_never();
            auto [ec, n] = co_await asio::async_write(s, beast::buffers_prefix(kWriteChunk, rest), kTuple);
            if (ec) co_return false;
            rest.consume(n);
        }
        co_return true;
    }

    template <class Stream>
    Task<bool> write_all(Stream& s, TimedSocket& low, const char* data, std::size_t size) {
        co_return co_await write_sliced(s, low, asio::const_buffer(data, size));
    }

    // `head` is kept by the caller from one reply to the next.
    template <class Stream>
    Task<bool> write_response(Stream& s, TimedSocket& low, const Request& req, const Response& resp,
                              const ReplyPlan& plan, bool keep, std::string& head) {
        build_head(head, req, resp, plan, keep);
        if (plan.stream && plan.send_body)
            co_return co_await write_stream(s, low, head, *plan.stream, plan.chunked,
                                            !from_own_relay(req.headers));
        const bool from_memory = plan.fd < 0 && !plan.source && !plan.stream;

        if (!plan.send_body || (from_memory && resp.body.size() <= kWriteChunk)) {
            std::string_view rest_head = head;
            std::string_view rest_body = plan.send_body ? std::string_view(resp.body) : std::string_view();
            // Over a plain socket, first offered as they are: most replies fit the send buffer
            // and need no trip through the event loop.
            if constexpr (std::is_same_v<Stream, TimedSocket>) {
                std::array<asio::const_buffer, 2> bufs{asio::buffer(rest_head.data(), rest_head.size()),
                                                       asio::buffer(rest_body.data(), rest_body.size())};
                std::size_t sent = 0;
                if (!low.send_now(bufs, sent)) co_return false;
                const std::size_t from_head = std::min(sent, rest_head.size());
                rest_head.remove_prefix(from_head);
                rest_body.remove_prefix(sent - from_head);
                if (rest_head.empty() && rest_body.empty()) co_return true;
            }
            co_return co_await write_two(s, low, rest_head, rest_body);
        }
        if (from_memory) {
            if (!co_await write_all(s, low, head.data(), head.size())) co_return false;
            co_return co_await write_all(s, low, resp.body.data(), resp.body.size());
        }
        if (plan.source) co_return co_await write_source(s, low, head, *plan.source, plan.length);
        const std::string_view body_head = std::string_view(resp.body).substr(0, plan.head);
        if constexpr (std::is_same_v<Stream, TimedSocket>) {
            co_return co_await send_file(low, head, body_head, plan);
        } else {
            const bool written = co_await write_two(s, low, head, body_head);
            if (!written) co_return false;
            co_return co_await copy_file(s, low, plan, plan.offset, plan.file_bytes());
        }
    }

    template <class Stream>
    Task<bool> write_two(Stream& s, TimedSocket& low, std::string_view a, std::string_view b) {
        const std::array<asio::const_buffer, 2> bufs{asio::buffer(a.data(), a.size()),
                                                     asio::buffer(b.data(), b.size())};
        co_return co_await write_sliced(s, low, bufs);
    }

    // The file's range by sendfile(2): no copy through our memory. The head goes with MSG_MORE,
    // so that it leaves in one segment with the first bytes of the file.
    Task<bool> send_file(TimedSocket& low, std::string_view head, std::string_view body_head, const ReplyPlan& plan) {
        std::uint64_t left = plan.file_bytes();
        std::array<asio::const_buffer, 2> bufs{asio::buffer(head.data(), head.size()),
                                               asio::buffer(body_head.data(), body_head.size())};
        std::size_t sent = 0;
        if (!low.send_now(bufs, sent, left > 0)) co_return false;
        const std::size_t from_head = std::min(sent, head.size());
        head.remove_prefix(from_head);
        body_head.remove_prefix(sent - from_head);
        if (!head.empty() || !body_head.empty()) {
            const bool written = co_await write_two(low, low, head, body_head);
            if (!written) co_return false;
        }
        auto offset = static_cast<off_t>(plan.offset);
        while (left > 0) {
            const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(left, 1u << 30));
            const ssize_t n = low.send_file_now(plan.fd, offset, count);
            if (n > 0) {
                left -= static_cast<std::uint64_t>(n);
                continue;
            }
            if (n == 0) {
                // The file shrank under us: the promised length can not be kept, drop the connection.
                ZLOG_WARN("the reply file ended {} bytes early", left);
                co_return false;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                low.send_limit(settings.io_timeout);
                auto [ec] = co_await low.async_wait_writable(kTuple);
                if (ec) co_return false;
                continue;
            }
            // A file system that can not splice: copy the rest through memory.
            if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
                const auto at = static_cast<std::uint64_t>(offset);
                co_return co_await copy_file(low, low, plan, at, left);
            }
            co_return false;
        }
        co_return true;
    }

    // The file's range read into one buffer of the connection and written piece by piece.
    template <class Stream>
    Task<bool> copy_file(Stream& s, TimedSocket& low, const ReplyPlan& plan, std::uint64_t offset,
                         std::uint64_t left) {
        if (copy_buf_.empty()) copy_buf_.resize(kCopyChunk);
        while (left > 0) {
            ssize_t n = ::pread(plan.fd, copy_buf_.data(), std::min<std::uint64_t>(left, copy_buf_.size()),
                                static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // The file shrank under us: the promised length can not be kept, drop the connection.
                ZLOG_WARN("short read of the reply file : {}", n < 0 ? std::strerror(errno) : "end of file");
                co_return false;
            }
            const bool written = co_await write_all(s, low, copy_buf_.data(), static_cast<std::size_t>(n));
            if (!written) co_return false;
            offset += static_cast<std::uint64_t>(n);
            left -= static_cast<std::uint64_t>(n);
        }
        co_return true;
    }

    // A body made as it goes: each piece is written before the next is made.
    template <class Stream>
    Task<bool> write_source(Stream& s, TimedSocket& low, std::string_view head, BodySource& source,
                            std::uint64_t left) {
        while (left > 0) {
            const std::span<const char> piece =
                source.next(static_cast<std::size_t>(std::min<std::uint64_t>(left, kCopyChunk)));
            if (piece.empty() || piece.size() > left) {
                ZLOG_WARN("the reply body could not be made, {} bytes short", left);
                co_return false;
            }
            left -= piece.size();
            const std::string_view bytes(piece.data(), piece.size());
            const bool written = co_await write_two(s, low, head, bytes);
            if (!written) co_return false;
            head = {};
        }
        co_return true;
    }

    // A body of unstated length: each piece as a chunk (or as it is, where the connection's close
    // ends the body), written in slices before the next is asked for; then the last chunk. A piece that
    // can not be made ends the connection without that last chunk. `timed`: under the send limit.
    template <class Stream>
    Task<bool> write_stream(Stream& s, TimedSocket& low, std::string_view head, BodyStream& stream, bool chunked,
                            bool timed) {
        const UnsentLowMark mark(low);
        std::string piece;
        for (;;) {
            bool made = false;
            try {
                made = co_await stream.next(piece);
            } catch (const std::exception& e) {
                ZLOG_WARN("the reply body could not be made : {}", e.what());
                co_return false;
            }
            if (!made) co_return false;
            std::array<char, 24> size_line{};
            std::size_t size_length = 0;
            if (chunked) {
                const auto written = fmt::format_to_n(size_line.data(), size_line.size(), "{:x}\r\n", piece.size());
                size_length = written.size;
            }
            const std::string_view end = chunked ? "\r\n"sv : ""sv;
            const std::array<asio::const_buffer, 4> bufs{asio::buffer(head.data(), head.size()),
                                                         asio::buffer(size_line.data(), size_length),
                                                         asio::buffer(piece.data(), piece.size()),
                                                         asio::buffer(end.data(), end.size())};
            if (!co_await write_sliced(s, low, bufs, timed)) co_return false;
            // Making the next piece is no write the client holds up.
            low.expires_never();
            head = {};
            if (piece.empty()) co_return true;
        }
    }

    static constexpr std::size_t kCopyChunk = 256 * 1024;

    const ConnEnv& env;
    const ServerSettings& settings;
    std::vector<char> copy_buf_;  // kept for the connection's next file reply
};

}  // namespace

template <class Stream>
Task<void> serve_http1(const ConnEnv& env, bool& idle, Stream& s, TimedSocket& low, beast::flat_buffer& buf,
                       const ConnInfo& info, bool head_timer_running) {
    Http1Conn conn(env);
    co_await conn.run(idle, s, low, buf, info, head_timer_running);
}

template Task<void> serve_http1(const ConnEnv&, bool&, TimedSocket&, TimedSocket&, beast::flat_buffer&,
                                const ConnInfo&, bool);
template Task<void> serve_http1(const ConnEnv&, bool&, beast::ssl_stream<TimedSocket>&, TimedSocket&,
                                beast::flat_buffer&, const ConnInfo&, bool);

}  // namespace zeri::net
