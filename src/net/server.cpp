#include "net/server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <ctime>
#include <list>
#include <thread>

#include "common/runtime.h"
#include "logger/log.h"
#include "net/h2.h"
#include "net/quick_head.h"
#include "net/request_parser.h"
#include "net/text.h"

ZLOG_TARGET("zeri::net::server");

namespace zeri::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kWriteChunk = 64 * 1024;

// One live connection as its worker sees it, for stop().
struct Conn {
    // force: close now. Otherwise close only when no request is in flight.
    std::function<void(bool force)> on_stop;
};

// on_stop handlers refer to locals of a connection's frames; dropped when those frames end.
struct Unhook {
    Conn& c;
    ~Unhook() { c.on_stop = [](bool) {}; }
};

struct Worker {
    // Declared before the context: coroutine frames destroyed with the context still use them.
    std::optional<App> app;
    std::list<Conn*> conns;
    bool stopping = false;
    asio::io_context ctx{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::thread thread;
};

const std::string& http_date() {
    thread_local std::time_t cached_at = 0;
    thread_local std::string cached;
    std::time_t now = std::time(nullptr);
    if (now != cached_at) {
        std::tm tm{};
        gmtime_r(&now, &tm);
        char buf[64];
        std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        cached.assign(buf, n);
        cached_at = now;
    }
    return cached;
}

ConnInfo peer_info(const tcp::socket& sock) {
    ConnInfo info;
    boost::system::error_code ec;
    auto ep = sock.remote_endpoint(ec);
    if (ec) return info;
    auto addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped())
        addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    info.remote_addr = addr.to_string();
    info.remote_port = ep.port();
    return info;
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// A TCP socket with one deadline for the I/O in progress. Beast's stream arms, cancels and
// completes a timer around every read and write; here a single timer per connection is armed
// only when an operation starts and the deadline lies before what it is armed for, so a
// deadline that moves later (the usual case from one request to the next) costs a store. When
// the deadline passes the socket is closed and what is pending fails, as with Beast's stream.
class TimedSocket {
public:
    using executor_type = tcp::socket::executor_type;
    using lowest_layer_type = TimedSocket;

    explicit TimedSocket(tcp::socket sock) : watch_(std::make_shared<Watch>(std::move(sock))) {}
    ~TimedSocket() {
        // The timer's last wait may outlive us by a turn of the loop; the socket must not.
        watch_->gone = true;
        ++watch_->generation;
        watch_->timer.cancel();
        boost::system::error_code ignored;
        watch_->sock.close(ignored);
    }
    TimedSocket(const TimedSocket&) = delete;
    TimedSocket& operator=(const TimedSocket&) = delete;

    executor_type get_executor() { return watch_->sock.get_executor(); }
    TimedSocket& lowest_layer() { return *this; }
    tcp::socket& socket() { return watch_->sock; }

    void expires_after(Clock::duration d) { watch_->deadline = Clock::now() + d; }
    void expires_never() { watch_->deadline = Clock::time_point::max(); }
    void cancel() {
        boost::system::error_code ignored;
        watch_->sock.cancel(ignored);
    }
    void close() {
        boost::system::error_code ignored;
        watch_->sock.close(ignored);
    }

    template <class Buffers, class Token>
    decltype(auto) async_read_some(const Buffers& buffers, Token&& token) {
        watch();
        return watch_->sock.async_read_some(buffers, std::forward<Token>(token));
    }
    template <class Buffers, class Token>
    decltype(auto) async_write_some(const Buffers& buffers, Token&& token) {
        watch();
        return watch_->sock.async_write_some(buffers, std::forward<Token>(token));
    }

    // Sends what the socket takes at once, without waiting; false on an error other than a
    // full send buffer.
    template <class Buffers>
    bool send_now(const Buffers& buffers, std::size_t& sent) {
        std::array<iovec, 4> iov{};
        std::size_t count = 0;
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            asio::const_buffer b(*it);
            if (b.size() == 0) continue;
            if (count == iov.size()) break;
            iov[count++] = iovec{const_cast<void*>(b.data()), b.size()};
        }
        msghdr msg{};
        msg.msg_iov = iov.data();
        msg.msg_iovlen = count;
        for (;;) {
            ssize_t n = ::sendmsg(watch_->sock.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n >= 0) {
                sent = static_cast<std::size_t>(n);
                return true;
            }
            if (errno == EINTR) continue;
            sent = 0;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
    }

private:
    struct Watch {
        explicit Watch(tcp::socket s) : sock(std::move(s)), timer(sock.get_executor()) {}
        tcp::socket sock;
        asio::steady_timer timer;
        Clock::time_point deadline = Clock::time_point::max();
        Clock::time_point armed_for = Clock::time_point::max();
        bool waiting = false;
        bool gone = false;
        std::uint64_t generation = 0;
    };

    void watch() {
        Watch& w = *watch_;
        if (w.deadline == Clock::time_point::max()) return;
        if (w.waiting && w.armed_for <= w.deadline) return;
        arm(watch_);
    }

    static void arm(const std::shared_ptr<Watch>& wp) {
        Watch& w = *wp;
        w.timer.expires_at(w.deadline);  // a wait armed for later ends as superseded
        w.armed_for = w.deadline;
        w.waiting = true;
        w.timer.async_wait([wp, generation = ++w.generation](const boost::system::error_code&) {
            Watch& w = *wp;
            if (generation != w.generation || w.gone) return;
            w.waiting = false;
            if (w.deadline == Clock::time_point::max()) return;
            if (Clock::now() < w.deadline) {
                arm(wp);
                return;
            }
            boost::system::error_code ignored;
            w.sock.close(ignored);
        });
    }

    std::shared_ptr<Watch> watch_;
};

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
}

std::string_view buffered(const beast::flat_buffer& buf) {
    return {static_cast<const char*>(buf.data().data()), buf.size()};
}

bool is_parse_error(const boost::system::error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category();
}

// Idle and stall watch of one HTTP/2 connection (nghttp2 drives the reads and writes).
struct H2State {
    int inflight = 0;
    int writing = 0;
    bool draining = false;
    bool closed = false;
    bool done = false;
    Clock::time_point last_activity = Clock::now();
    void touch() { last_activity = Clock::now(); }
};

}  // namespace

struct HttpServer::Impl {
    std::string address;
    AppFactory factory;
    ServerSettings settings;
    std::shared_ptr<asio::ssl::context> tls;

    std::atomic<int> live{0};
    std::atomic<bool> force{false};
    std::atomic<bool> stopping{false};  // set by stop() at once, before the workers hear of it
    mutable std::mutex mu;
    std::condition_variable cv;
    enum class State { Bound, Running, Stopping, Stopped } state = State::Bound;
    bool joined = false;

    asio::io_context ctl{1};  // acceptors and the stop sequence
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> ctl_guard;
    std::vector<tcp::acceptor> acceptors;
    std::thread ctl_thread;
    std::vector<std::unique_ptr<Worker>> workers;
    std::size_t next_worker = 0;

    ~Impl() { join_all(); }

    void join_all() {
        if (ctl_thread.joinable()) ctl_thread.join();
        for (auto& w : workers)
            if (w->thread.joinable()) w->thread.join();
    }

    void run_worker(Worker& w) {
        try {
            w.app.emplace(factory());
        } catch (...) {
            report_panic(std::current_exception());
            w.app.emplace();
        }
        runtime::run_guarded(w.ctx);
    }

    static void run_context(asio::io_context& ctx) { runtime::run_guarded(ctx); }

    Task<void> accept_loop(tcp::acceptor& acc) {
        asio::steady_timer pause(ctl);
        for (;;) {
            Worker& w = *workers[next_worker++ % workers.size()];
            auto [ec, sock] = co_await acc.async_accept(w.ctx, kTuple);
            if (ec) {
                if (ec == asio::error::operation_aborted || !acc.is_open()) co_return;
                // Out of descriptors and the like: wait a little rather than spin.
                ZLOG_WARN("accept on {} failed : {}", address, ec.message());
                pause.expires_after(std::chrono::milliseconds(100));
                co_await pause.async_wait(kTuple);
                continue;
            }
            boost::system::error_code ignored;
            sock.set_option(tcp::no_delay(true), ignored);
            asio::co_spawn(w.ctx, serve_connection(w, std::move(sock)), [](std::exception_ptr e) {
                if (e) report_panic(e);
            });
        }
    }

    Task<void> stop_sequence(bool graceful) {
        boost::system::error_code ignored;
        for (auto& a : acceptors) a.close(ignored);
        for (auto& wp : workers) {
            Worker* w = wp.get();
            asio::post(w->ctx, [w, graceful] {
                w->stopping = true;
                for (Conn* c : w->conns) c->on_stop(!graceful);
            });
        }
        if (graceful) {
            auto deadline = Clock::now() + settings.shutdown_timeout;
            asio::steady_timer t(ctl);
            while (live.load() > 0 && !force.load() && Clock::now() < deadline) {
                t.expires_after(std::chrono::milliseconds(20));
                co_await t.async_wait(kTuple);
            }
            if (live.load() > 0) {
                for (auto& wp : workers) {
                    Worker* w = wp.get();
                    asio::post(w->ctx, [w] {
                        for (Conn* c : w->conns) c->on_stop(true);
                    });
                }
            }
        }
        for (auto& wp : workers) {
            Worker* w = wp.get();
            // Behind the close requests above in the worker's queue.
            asio::post(w->ctx, [w] {
                w->guard.reset();
                w->ctx.stop();
            });
        }
        {
            std::lock_guard lk(mu);
            state = State::Stopped;
        }
        cv.notify_all();
        ctl_guard.reset();
        ctl.stop();
    }

    // ---- one connection ------------------------------------------------------------------

    Task<void> serve_connection(Worker& w, tcp::socket sock) {
        struct Registration {
            Impl& srv;
            Worker& w;
            Conn conn;
            std::list<Conn*>::iterator it;
            Registration(Impl& s, Worker& wk) : srv(s), w(wk) {
                conn.on_stop = [](bool) {};
                it = w.conns.insert(w.conns.end(), &conn);
                ++srv.live;
            }
            ~Registration() {
                w.conns.erase(it);
                --srv.live;
            }
        } reg(*this, w);
        if (w.stopping || stopping) co_return;
        ConnInfo info = peer_info(sock);
        try {
            if (tls) {
                beast::ssl_stream<TimedSocket> ss(std::move(sock), *tls);
                co_await serve_tls(w, reg.conn, ss, info);
            } else {
                TimedSocket stream(std::move(sock));
                co_await serve_plain(w, reg.conn, stream, info);
            }
        } catch (const std::exception& e) {
            ZLOG_DEBUG("connection from {} ended : {}", info.remote_addr, e.what());
        }
    }

    Task<void> serve_plain(Worker& w, Conn& conn, TimedSocket& stream, const ConnInfo& info) {
        bool idle = true;
        conn.on_stop = [&stream, &idle](bool force) {
            if (force)
                stream.close();
            else if (idle)
                stream.cancel();
        };
        Unhook unhook{conn};
        // The first bytes tell HTTP/2 prior knowledge from HTTP/1.
        beast::flat_buffer buf;
        stream.expires_after(settings.head_timeout);
        bool h2 = false;
        for (;;) {
            auto [ec, n] = co_await stream.async_read_some(buf.prepare(4096), kTuple);
            if (ec) co_return;
            buf.commit(n);
            std::string_view data(static_cast<const char*>(buf.data().data()), buf.size());
            if (!looks_like_h2_preface(data)) break;
            if (data.size() >= 24) {
                h2 = true;
                break;
            }
        }
        if (h2) {
            std::string preread(static_cast<const char*>(buf.data().data()), buf.size());
            buf.consume(buf.size());
            co_await run_h2(w, conn, stream, stream, std::move(preread), info);
            boost::system::error_code ignored;
            stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
            stream.close();
            co_return;
        }
        // The head time-out started with the first read above and keeps running.
        co_await run_http1(w, idle, stream, stream, buf, info, true);
        co_await close_plain(stream);
    }

    Task<void> serve_tls(Worker& w, Conn& conn, beast::ssl_stream<TimedSocket>& ss, const ConnInfo& info) {
        auto& low = beast::get_lowest_layer(ss);
        bool idle = true;
        conn.on_stop = [&low, &idle](bool force) {
            if (force)
                low.close();
            else if (idle)
                low.cancel();
        };
        Unhook unhook{conn};
        low.expires_after(settings.handshake_timeout);
        auto [ec] = co_await ss.async_handshake(asio::ssl::stream_base::server, kTuple);
        if (ec) {
            ZLOG_DEBUG("tls handshake with {} failed : {}", info.remote_addr, ec.message());
            co_return;
        }
        const unsigned char* proto = nullptr;
        unsigned proto_len = 0;
        SSL_get0_alpn_selected(ss.native_handle(), &proto, &proto_len);
        if (proto_len == 2 && std::memcmp(proto, "h2", 2) == 0) {
            co_await run_h2(w, conn, ss, low, std::string(), info);
        } else {
            beast::flat_buffer buf;
            co_await run_http1(w, idle, ss, low, buf, info, false);
        }
        // close_notify both ways, bounded by the disconnection allowance.
        low.expires_after(settings.disconnect_timeout);
        co_await ss.async_shutdown(kTuple);
        low.close();
    }

    // Our half closed, then the client's own close awaited briefly so the reply is not lost
    // to a reset on unread request bytes.
    Task<void> close_plain(TimedSocket& stream) {
        boost::system::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream.expires_after(settings.disconnect_timeout);
        char sink[4096];
        for (;;) {
            auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
            if (ec) break;
        }
        stream.close();
    }

    template <class Stream>
    Task<void> run_http1(Worker& w, bool& idle, Stream& s, TimedSocket& low, beast::flat_buffer& buf,
                         const ConnInfo& info, bool head_timer_running) {
        bool first = true;
        // Kept from one request to the next with the memory they hold.
        Request req;
        req.remote_addr = info.remote_addr;
        req.remote_port = info.remote_port;
        std::string head;
        for (;;) {
            if (w.stopping || stopping) co_return;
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

            const App& app = *w.app;
            std::size_t limit = app.body_limit(req.method, req.path);
            std::optional<std::uint64_t> length = quick ? quick->content_length : std::nullopt;
            if (parser && parser->content_length()) length = *parser->content_length();
            if (length && *length > limit) {
                co_await write_error(s, low, 413);
                co_return;
            }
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
            if (auto c = resp.headers.get("connection"); c && iequals(*c, "close")) keep = false;
            keep = keep && !w.stopping && !stopping;
            bool ok = co_await write_response(s, low, req, resp, keep, head);
            if (!ok || !keep) co_return;
        }
    }

    // "100 Continue" for a client that waits for it before it sends the body.
    template <class Stream>
    Task<bool> answer_continue(Stream& s, TimedSocket& low, const Request& req) {
        auto expect = req.headers.get("expect");
        if (!expect || !iequals(*expect, "100-continue") || req.http_version != 11) co_return true;
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        low.expires_after(settings.io_timeout);
        auto [ec, n] = co_await asio::async_write(s, asio::buffer(kContinue), kTuple);
        co_return !ec;
    }

    // A body of a known length: what is buffered first, then reads under the I/O time-out.
    // False when the connection ends or fails before the body is whole.
    template <class Stream>
    Task<bool> read_length_body(Stream& s, TimedSocket& low, beast::flat_buffer& buf, Request& req,
                                std::size_t length) {
        req.body.reserve(length);
        auto take = [&] {
            std::size_t n = std::min(buf.size(), length - req.body.size());
            req.body.append(static_cast<const char*>(buf.data().data()), n);
            buf.consume(n);
        };
        take();
        if (req.body.size() == length) co_return true;
        if (!co_await answer_continue(s, low, req)) co_return false;
        while (req.body.size() < length) {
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
        std::string head;
        co_await write_response(s, low, req, resp, false, head);
    }

    template <class Stream>
    Task<bool> write_all(Stream& s, TimedSocket& low, const char* data, std::size_t size) {
        while (size > 0) {
            std::size_t n = std::min(size, kWriteChunk);
            low.expires_after(settings.io_timeout);
            auto [ec, written] = co_await asio::async_write(s, asio::buffer(data, n), kTuple);
            if (ec) co_return false;
            data += n;
            size -= n;
        }
        co_return true;
    }

    template <class Stream>
    Task<bool> write_response(Stream& s, TimedSocket& low, const Request& req, Response& resp, bool keep,
                              std::string& head) {
        unsigned status = resp.status;
        if (status < 100 || status > 999) status = 500;
        const bool head_only = req.method == Method::HEAD;
        const bool bodiless_status = status < 200 || status == 204 || status == 304;

        Fd file;
        std::uint64_t length = resp.body.size();
        if (resp.file_path && !bodiless_status) {
            file.fd = ::open(resp.file_path->c_str(), O_RDONLY | O_CLOEXEC);
            struct stat st {};
            if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
                ZLOG_WARN("can not open the reply file : {}", *resp.file_path);
                resp = reply_empty(500);
                status = 500;
                if (file.fd >= 0) ::close(file.fd);
                file.fd = -1;
                length = 0;
            } else {
                std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
                std::uint64_t offset = std::min(resp.file_offset, size);
                length = std::min(resp.file_length.value_or(size - offset), size - offset);
                resp.file_offset = offset;
            }
        }

        std::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
        if (reason == "<unknown-status>") reason = {};
        const auto status_text = fmt::format_int(status);
        const auto length_text = fmt::format_int(length);
        const std::string& date = http_date();
        // Every piece of the head, walked twice: once to size the buffer, once to fill it.
        auto pieces = [&](auto&& put) {
            put("HTTP/1.1 ");
            put(std::string_view(status_text.data(), status_text.size()));
            put(" ");
            put(reason);
            put("\r\n");
            std::optional<std::string_view> handler_length;
            for (const auto& [k, v] : resp.headers.items) {
                if (iequals(k, "content-length")) {
                    handler_length = v;
                    continue;
                }
                if (iequals(k, "transfer-encoding") || iequals(k, "connection")) continue;
                put(k);
                put(": ");
                put(v);
                put("\r\n");
            }
            if (!bodiless_status) {
                put("content-length: ");
                // A HEAD answer may state the size of what GET would send without carrying it.
                if (head_only && handler_length && length == 0 && file.fd < 0)
                    put(*handler_length);
                else
                    put(std::string_view(length_text.data(), length_text.size()));
                put("\r\n");
            }
            put("date: ");
            put(date);
            put("\r\n");
            if (!keep)
                put("connection: close\r\n");
            else if (req.http_version == 10)
                put("connection: keep-alive\r\n");
            put("\r\n");
        };
        std::size_t head_size = 0;
        pieces([&](std::string_view piece) { head_size += piece.size(); });
        head.resize(head_size);
        char* out = head.data();
        pieces([&](std::string_view piece) {
            if (piece.empty()) return;
            std::memcpy(out, piece.data(), piece.size());
            out += piece.size();
        });

        const bool headers_only = head_only || bodiless_status || length == 0;
        if (headers_only || (file.fd < 0 && resp.body.size() <= kWriteChunk)) {
            std::string_view rest_head = head;
            std::string_view rest_body = headers_only ? std::string_view() : std::string_view(resp.body);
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
            low.expires_after(settings.io_timeout);
            std::array<asio::const_buffer, 2> bufs{asio::buffer(rest_head.data(), rest_head.size()),
                                                   asio::buffer(rest_body.data(), rest_body.size())};
            auto [ec, n] = co_await asio::async_write(s, bufs, kTuple);
            co_return !ec;
        }
        if (file.fd < 0) {
            if (!co_await write_all(s, low, head.data(), head.size())) co_return false;
            co_return co_await write_all(s, low, resp.body.data(), resp.body.size());
        }
        if (!co_await write_all(s, low, head.data(), head.size())) co_return false;
        std::string chunk(kWriteChunk, '\0');
        std::uint64_t offset = resp.file_offset;
        std::uint64_t left = length;
        while (left > 0) {
            ssize_t n = ::pread(file.fd, chunk.data(), std::min<std::uint64_t>(left, chunk.size()),
                                static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // The file shrank under us: the promised length can not be kept, drop the connection.
                ZLOG_WARN("short read of the reply file : {}", *resp.file_path);
                co_return false;
            }
            if (!co_await write_all(s, low, chunk.data(), static_cast<std::size_t>(n))) co_return false;
            offset += static_cast<std::uint64_t>(n);
            left -= static_cast<std::uint64_t>(n);
        }
        co_return true;
    }

    // ---- HTTP/2 ----------------------------------------------------------------------------

    template <class Stream>
    static Task<std::size_t> h2_read(Stream* s, std::shared_ptr<H2State> st, std::span<char> b) {
        if (st->closed) co_return 0;
        auto [ec, n] = co_await s->async_read_some(asio::buffer(b.data(), b.size()), kTuple);
        st->touch();
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated || st->closed) co_return 0;
        if (ec) throw boost::system::system_error(ec);
        co_return n;
    }

    template <class Stream>
    static Task<void> h2_write(Stream* s, std::shared_ptr<H2State> st, std::span<const char> b) {
        if (st->closed) throw boost::system::system_error(asio::error::operation_aborted);
        ++st->writing;
        st->touch();
        // Chunked so the stall watch sees progress on long replies.
        const char* data = b.data();
        std::size_t left = b.size();
        boost::system::error_code ec;
        while (left > 0 && !ec) {
            std::size_t n = std::min(left, kWriteChunk);
            auto [wec, written] = co_await asio::async_write(*s, asio::buffer(data, n), kTuple);
            ec = wec;
            data += n;
            left -= n;
            st->touch();
        }
        --st->writing;
        if (ec) throw boost::system::system_error(ec);
    }

    static Task<Response> h2_dispatch(const App* app, std::shared_ptr<H2State> st, Request& req) {
        ++st->inflight;
        struct Done {
            H2State& st;
            ~Done() {
                --st.inflight;
                st.touch();
            }
        } done{*st};
        co_return co_await handle_request(*app, req);
    }

    // Closes an HTTP/2 connection that idles past keep-alive, stalls a write past the I/O
    // time-out, or is drained by a graceful stop once nothing is in flight.
    Task<void> h2_watch(std::shared_ptr<H2State> st, std::function<void()> close_now) {
        asio::steady_timer t(co_await asio::this_coro::executor);
        const auto tick = std::clamp<std::chrono::milliseconds>(settings.keep_alive, std::chrono::milliseconds(10),
                                                                std::chrono::milliseconds(500));
        for (;;) {
            t.expires_after(tick);
            co_await t.async_wait(kTuple);
            if (st->done || st->closed) co_return;
            auto quiet = Clock::now() - st->last_activity;
            bool idle = st->inflight == 0 && st->writing == 0;
            if ((idle && (quiet >= settings.keep_alive || st->draining)) ||
                (st->writing > 0 && quiet >= settings.io_timeout)) {
                st->closed = true;
                close_now();
                co_return;
            }
        }
    }

    template <class Stream>
    Task<void> run_h2(Worker& w, Conn& conn, Stream& s, TimedSocket& low, std::string preread,
                      const ConnInfo& info) {
        low.expires_never();
        auto st = std::make_shared<H2State>();
        auto close_now = [&low] {
            boost::system::error_code ignored;
            low.socket().shutdown(tcp::socket::shutdown_both, ignored);
            low.cancel();
        };
        conn.on_stop = [st, close_now, &low](bool force) {
            if (force) {
                st->closed = true;
                low.close();
            } else if (st->inflight == 0 && st->writing == 0) {
                st->closed = true;
                close_now();
            } else {
                st->draining = true;
            }
        };
        asio::co_spawn(w.ctx, h2_watch(st, close_now), asio::detached);

        H2Io io;
        Stream* sp = &s;
        io.read_some = [sp, st](std::span<char> b) { return h2_read(sp, st, b); };
        io.write_all = [sp, st](std::span<const char> b) { return h2_write(sp, st, b); };
        const App* app = &*w.app;
        Dispatch dispatch = [app, st](Request& req) { return h2_dispatch(app, st, req); };
        // nghttp2 bounds bodies before it knows the route; the route's own limit is checked
        // again when the request is handled.
        std::size_t max_body = app->max_body;
        for (const BodyLimit& b : app->body_limits) max_body = std::max(max_body, b.max_bytes);
        try {
            co_await serve_h2(std::move(io), std::move(preread), info, std::move(dispatch), max_body);
        } catch (const std::exception& e) {
            ZLOG_DEBUG("http/2 connection from {} ended : {}", info.remote_addr, e.what());
        }
        st->done = true;
        conn.on_stop = [](bool) {};
    }
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
    if (!impl_) return;
    stop(false);
    wait();
}

std::expected<std::unique_ptr<HttpServer>, std::string> HttpServer::bind(std::string address, AppFactory factory,
                                                                         ServerSettings settings,
                                                                         std::optional<TlsConfig> tls) {
    // "host:port" or "[v6]:port"; the port is required and a host too.
    std::string host, port;
    if (!address.empty() && address.front() == '[') {
        std::size_t close = address.find(']');
        if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':')
            return std::unexpected("invalid address : " + address);
        host = address.substr(1, close - 1);
        port = address.substr(close + 2);
    } else {
        std::size_t colon = address.rfind(':');
        if (colon == std::string::npos) return std::unexpected("no port in address : " + address);
        host = address.substr(0, colon);
        port = address.substr(colon + 1);
        if (host.find(':') != std::string::npos) return std::unexpected("invalid address : " + address);
    }
    if (host.empty()) return std::unexpected("no host in address : " + address);
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoul(port) > 65535)
        return std::unexpected("no valid port in address : " + address);

    auto impl = std::make_unique<Impl>();
    impl->address = address;
    impl->factory = std::move(factory);
    impl->settings = settings;
    if (tls) {
        auto ctx = load_tls_context(*tls);
        if (!ctx) return std::unexpected(ctx.error());
        impl->tls = std::move(*ctx);
    }

    boost::system::error_code ec;
    tcp::resolver resolver(impl->ctl);
    auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
    if (ec) return std::unexpected(fmt::format("can not resolve {} : {}", host, ec.message()));
    std::string last_error = "no address for " + host;
    std::vector<tcp::endpoint> seen;
    for (const auto& r : results) {
        tcp::endpoint ep = r.endpoint();
        if (std::find(seen.begin(), seen.end(), ep) != seen.end()) continue;
        seen.push_back(ep);
        tcp::acceptor acc(impl->ctl);
        acc.open(ep.protocol(), ec);
        if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acc.bind(ep, ec);
        if (!ec) acc.listen(settings.backlog, ec);
        if (ec) {
            last_error = fmt::format("bind {} failed : {}", address, ec.message());
            continue;
        }
        impl->acceptors.push_back(std::move(acc));
    }
    if (impl->acceptors.empty()) return std::unexpected(last_error);
    return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

void HttpServer::start() {
    Impl& s = *impl_;
    std::lock_guard lk(s.mu);
    if (s.state != Impl::State::Bound) return;
    s.state = Impl::State::Running;
    unsigned n = s.settings.workers ? s.settings.workers : zeri::usable_cores();
    if (n == 0) n = 1;
    for (unsigned i = 0; i < n; ++i) {
        auto w = std::make_unique<Worker>();
        w->guard.emplace(w->ctx.get_executor());
        s.workers.push_back(std::move(w));
    }
    for (auto& w : s.workers) {
        Worker* wp = w.get();
        wp->thread = std::thread([&s, wp] { s.run_worker(*wp); });
    }
    s.ctl_guard.emplace(s.ctl.get_executor());
    for (auto& acc : s.acceptors)
        asio::co_spawn(s.ctl, s.accept_loop(acc), [](std::exception_ptr e) {
            if (e) report_panic(e);
        });
    s.ctl_thread = std::thread([&s] { Impl::run_context(s.ctl); });
}

void HttpServer::stop(bool graceful) {
    Impl& s = *impl_;
    std::unique_lock lk(s.mu);
    switch (s.state) {
        case Impl::State::Bound: {
            boost::system::error_code ignored;
            for (auto& a : s.acceptors) a.close(ignored);
            s.state = Impl::State::Stopped;
            lk.unlock();
            s.cv.notify_all();
            return;
        }
        case Impl::State::Running:
            s.state = Impl::State::Stopping;
            s.stopping = true;
            lk.unlock();
            asio::post(s.ctl, [&s, graceful] {
                asio::co_spawn(s.ctl, s.stop_sequence(graceful), [](std::exception_ptr e) {
                    if (e) report_panic(e);
                });
            });
            return;
        case Impl::State::Stopping:
            if (!graceful) s.force = true;
            return;
        case Impl::State::Stopped: return;
    }
}

void HttpServer::wait() {
    Impl& s = *impl_;
    std::unique_lock lk(s.mu);
    s.cv.wait(lk, [&] { return s.state == Impl::State::Stopped; });
    if (!s.joined) {
        s.joined = true;
        s.join_all();
    }
}

bool HttpServer::wait_for(std::chrono::milliseconds d) {
    Impl& s = *impl_;
    {
        std::unique_lock lk(s.mu);
        if (!s.cv.wait_for(lk, d, [&] { return s.state == Impl::State::Stopped; })) return false;
    }
    wait();
    return true;
}

bool HttpServer::stopped() const {
    std::lock_guard lk(impl_->mu);
    return impl_->state == Impl::State::Stopped;
}

std::uint16_t HttpServer::port() const {
    boost::system::error_code ec;
    auto ep = impl_->acceptors.front().local_endpoint(ec);
    return ec ? 0 : ep.port();
}

const std::string& HttpServer::address() const { return impl_->address; }

// ---- signals ---------------------------------------------------------------------------------

struct SignalWatch::Impl {
    asio::io_context ctx{1};
    asio::signal_set signals{ctx, SIGINT, SIGQUIT, SIGTERM};
    std::vector<HttpServer*> servers;
    std::thread thread;

    void arm() {
        signals.async_wait([this](const boost::system::error_code& ec, int sig) {
            if (ec) return;
            bool graceful = sig == SIGTERM;
            ZLOG_INFO("signal {} received, {} stop of the http servers", sig, graceful ? "graceful" : "immediate");
            for (HttpServer* s : servers) s->stop(graceful);
            arm();
        });
    }
};

SignalWatch::SignalWatch(std::vector<HttpServer*> servers) : impl_(std::make_unique<Impl>()) {
    impl_->servers = std::move(servers);
    impl_->arm();
    impl_->thread = std::thread([this] { HttpServer::Impl::run_context(impl_->ctx); });
}

SignalWatch::~SignalWatch() {
    impl_->ctx.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace zeri::net
