// Accepting and stopping: the listeners, the workers a connection is handed to, the stop
// sequence and the signals that start it. What a connection does is in http1_conn and h2_conn.
#include "net/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <thread>

#include "core/runtime.h"
#include "logger/log.h"
#include "net/h2_conn.h"
#include "net/http1_conn.h"
#include "net/timed_socket.h"
#include "net/worker.h"

ZLOG_FILE_TARGET()

namespace zeri::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// When the socket can not name its peer, as when the client has already gone, the info keeps its
// defaults.
ConnInfo peer_info(const tcp::socket& sock) {
    ConnInfo info;
    boost::system::error_code ec;
    auto ep = sock.remote_endpoint(ec);
    if (ec) return info;
    auto addr = ep.address();
    // An IPv4 client on an IPv6 socket comes as a mapped address; it is turned back so that it
    // reads the same on either kind of listener.
    if (addr.is_v6() && addr.to_v6().is_v4_mapped())
        addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    info.remote_addr = addr.to_string();
    info.remote_port = ep.port();
    return info;
}

}  // namespace

// The control context runs the accept loops and the stop sequence on one thread; each worker runs
// its own context and connections on another. `mu` guards `state` and `joined`, and the atomics
// are what the threads read without it. A worker's connection list is reached through its own
// context, by posting, and so needs no lock here.
struct HttpServer::Impl {
    std::string address;
    AppFactory factory;
    ServerSettings settings;
    std::shared_ptr<asio::ssl::context> tls;

    // Connections registered on all workers together; a graceful stop waits for it to fall to
    // zero.
    std::atomic<int> live{0};
    // Set when an immediate stop is asked for during a stop already under way; it cuts the
    // graceful wait short.
    std::atomic<bool> force{false};
    std::atomic<bool> stopping{false};  // set by stop() at once, before the workers hear of it
    mutable std::mutex mu;
    std::condition_variable cv;
    // Moves forward only: Bound, Running, Stopping, Stopped, or from Bound straight to Stopped
    // when the server was never started.
    enum class State { Bound, Running, Stopping, Stopped } state = State::Bound;
    bool joined = false;

    // Before ctl: an accept still pending when ctl goes holds a socket of a worker's context, so
    // the workers must outlive ctl.
    std::vector<std::unique_ptr<Worker>> workers;
    // Used by the accept loops alone, which share the control thread, so a plain integer does.
    std::size_t next_worker = 0;
    asio::io_context ctl{1};  // acceptors and the stop sequence
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> ctl_guard;
    std::vector<tcp::acceptor> acceptors;
    std::thread ctl_thread;

    // Destroying a std::thread that is still joinable would end the process.
    ~Impl() { join_all(); }

    void join_all() {
        if (ctl_thread.joinable()) ctl_thread.join();
        for (auto& w : workers)
            if (w->thread.joinable()) w->thread.join();
    }

    // The app is made on the worker's own thread. A factory that throws is reported and an app
    // made without it takes its place, so the worker still runs and serves the connections handed
    // to it in turn.
    void run_worker(Worker& w) {
        try {
            w.app.emplace(factory());
        } catch (...) {
            core::report_panic(std::current_exception());
            w.app.emplace();
        }
        runtime::run_guarded(w.ctx);
    }

    static void run_context(asio::io_context& ctx) { runtime::run_guarded(ctx); }

    // One loop runs per acceptor. The worker is picked before the accept because the new socket
    // has to be made on that worker's context. The turn moves on with each try, failed ones too:
    // three workers get 0, 1, 2, 0 and so on, over all acceptors together.
    Task<void> accept_loop(tcp::acceptor& acc) {
        asio::steady_timer pause(ctl);
        for (;;) {
            Worker& w = *workers[next_worker++ % workers.size()];
            auto [ec, sock] = co_await acc.async_accept(w.ctx, kTuple);
            if (ec) {
                // The stop sequence closes the acceptor, which aborts the pending accept; this is
                // how the loop normally ends.
                if (ec == asio::error::operation_aborted || !acc.is_open()) co_return;
                // Out of descriptors and the like: wait a little rather than spin.
                ZLOG_WARN("accept on {} failed : {}", address, ec.message());
                pause.expires_after(std::chrono::milliseconds(100));
                co_await pause.async_wait(kTuple);
                continue;
            }
            boost::system::error_code ignored;
            sock.set_option(tcp::no_delay(true), ignored);
            // The connection runs on its worker from here on, and the loop goes straight back to
            // accepting.
            asio::co_spawn(w.ctx, serve_connection(w, std::move(sock)), [](std::exception_ptr e) {
                if (e) core::report_panic(e);
            });
        }
    }

    // Runs on the control context. The order matters: no new connections first, then word to the
    // workers, then the wait for those still open, and the contexts are stopped last, since a
    // stopped context would run none of the earlier steps.
    Task<void> stop_sequence(bool graceful) {
        boost::system::error_code ignored;
        for (auto& a : acceptors) a.close(ignored);
        for (auto& wp : workers) {
            Worker* w = wp.get();
            asio::post(w->ctx, [w, graceful] {
                w->stopping = true;
                for (ConnHook* c : w->conns) c->on_stop(!graceful);
            });
        }
        if (graceful) {
            auto deadline = Clock::now() + settings.shutdown_timeout;
            asio::steady_timer t(ctl);
            // Looked at every 20 ms, so a time-out of 50 ms ends the wait at about 60.
            while (live.load() > 0 && !force.load() && Clock::now() < deadline) {
                t.expires_after(std::chrono::milliseconds(20));
                co_await t.async_wait(kTuple);
            }
            // Still open after the time-out or a forced stop: these are now told to close at once.
            if (live.load() > 0) {
                for (auto& wp : workers) {
                    Worker* w = wp.get();
                    asio::post(w->ctx, [w] {
                        for (ConnHook* c : w->conns) c->on_stop(true);
                    });
                }
            }
        }
        for (auto& wp : workers) {
            Worker* w = wp.get();
            // Behind the close requests above in the worker's queue.
            asio::post(w->ctx, [w] {
                // Without stop() the run would go on for as long as a connection has an operation
                // pending.
                w->guard.reset();
                w->ctx.stop();
            });
        }
        {
            // Changed under the lock, so that a waiter between its check and its sleep can not
            // miss the notification. The threads may still be finishing at this point; wait()
            // joins them.
            std::lock_guard lk(mu);
            state = State::Stopped;
        }
        cv.notify_all();
        // This coroutine runs on `ctl` itself, so stopping it has to be the last thing done.
        ctl_guard.reset();
        ctl.stop();
    }

    // ---- one connection ------------------------------------------------------------------

    Task<void> serve_connection(Worker& w, tcp::socket sock) {
        // Keeps the connection in its worker's list and in the live count for as long as the
        // coroutine's frame lasts, whichever way it is left. The list holds the address of `conn`,
        // so the object must stay where it is. The hook begins as a no-op, so that a stop can call
        // it before the serving code sets its own.
        struct Registration {
            Impl& srv;
            Worker& w;
            ConnHook conn;
            std::list<ConnHook*>::iterator it;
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
        // A socket accepted just before the stop may get here after the worker's hooks were
        // called. Nobody would tell it to close then, so it is dropped now.
        if (w.stopping || stopping) co_return;
        ConnInfo info = peer_info(sock);
        const ConnEnv env{w, settings, stopping};
        try {
            if (tls) {
                beast::ssl_stream<TimedSocket> ss(std::move(sock), *tls);
                co_await serve_tls(env, reg.conn, ss, info);
                report_cut_off(beast::get_lowest_layer(ss), info);
            } else {
                TimedSocket stream(std::move(sock));
                co_await serve_plain(env, reg.conn, stream, info);
                report_cut_off(stream, info);
            }
        } catch (const std::exception& e) {
            ZLOG_DEBUG("connection from {} ended : {}", info.remote_addr, e.what());
        }
    }

    // One line for a reply the send limit cut off: the client took nothing for that long.
    void report_cut_off(const TimedSocket& s, const ConnInfo& info) const {
        if (s.send_cut_off())
            ZLOG_WARN("the reply to {}:{} was cut off : the client took nothing for {} ms", info.remote_addr,
                      info.remote_port, settings.io_timeout.count());
    }

    Task<void> serve_plain(const ConnEnv& env, ConnHook& conn, TimedSocket& stream, const ConnInfo& info) {
        bool idle = true;
        // An immediate stop closes the socket at any time. A graceful one cancels the pending
        // operation only while the connection is idle, so a request under way can finish. The hook
        // refers to locals of this frame and must not be called after it.
        conn.on_stop = [&stream, &idle](bool now) {
            if (now)
                stream.close();
            else if (idle)
                stream.cancel();
        };
        Unhook unhook{conn};
        // The first bytes tell HTTP/2 prior knowledge from HTTP/1.
        beast::flat_buffer buf;
        // Set once for the whole loop, so a client sending byte by byte gains no time.
        stream.expires_after(settings.head_timeout);
        bool h2 = false;
        for (;;) {
            auto [ec, n] = co_await stream.async_read_some(buf.prepare(4096), kTuple);
            if (ec) co_return;
            buf.commit(n);
            std::string_view data(static_cast<const char*>(buf.data().data()), buf.size());
            if (!looks_like_h2_preface(data)) break;
            // The HTTP/2 preface is 24 bytes long. With fewer the answer is open, as a lone "P"
            // may also begin "POST", and the loop reads on; the first byte that does not fit means
            // HTTP/1.
            if (data.size() >= 24) {
                h2 = true;
                break;
            }
        }
        if (h2) {
            // These bytes have left the socket and can not be read from it again, so they are
            // handed on with the connection.
            std::string preread(static_cast<const char*>(buf.data().data()), buf.size());
            buf.consume(buf.size());
            co_await serve_h2_conn(env, conn, stream, stream, std::move(preread), info);
        } else {
            // The head time-out started with the first read above and keeps running.
            co_await serve_http1(env, idle, stream, stream, buf, info, true);
        }
        co_await close_plain(env, conn, stream);
    }

    Task<void> serve_tls(const ConnEnv& env, ConnHook& conn, beast::ssl_stream<TimedSocket>& ss,
                         const ConnInfo& info) {
        // Time-outs and stops act on the TCP socket below the TLS stream, which also interrupts a
        // handshake under way.
        auto& low = beast::get_lowest_layer(ss);
        bool idle = true;
        conn.on_stop = [&low, &idle](bool now) {
            if (now)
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
        // ALPN gives a pointer and a length with no zero at the end, hence the memcmp. A client
        // that negotiated nothing leaves the length at 0 and is served as HTTP/1.
        SSL_get0_alpn_selected(ss.native_handle(), &proto, &proto_len);
        if (proto_len == 2 && std::memcmp(proto, "h2", 2) == 0) {
            co_await serve_h2_conn(env, conn, ss, low, std::string(), info);
        } else {
            beast::flat_buffer buf;
            co_await serve_http1(env, idle, ss, low, buf, info, false);
        }
        // close_notify both ways, bounded by the disconnection allowance. A client that still
        // sends after ours (an HTTP/2 client's credit as it reads the reply's tail) fails the
        // exchange and is waited for below the TLS layer.
        close_on_forced_stop(conn, low);
        low.linger(settings.disconnect_timeout, settings.io_timeout);
        auto [unclean] = co_await ss.async_shutdown(kTuple);
        if (unclean) co_await close_plain(env, conn, low);
        low.close();
    }

    // Our half closed, then what the client still sends read and dropped until it closes too, so
    // that the reply is not lost to a reset on unread bytes (a request after the one answered, an
    // HTTP/2 client's credit as it reads the reply's tail). Each time the client sends it gets the
    // disconnection allowance again, as it is still reading, though no more than the I/O time-out
    // in all; once the server stops it gets only what it had. The reply's tail still on its way
    // holds the wait as long as the client takes it (see TimedSocket::linger).
    Task<void> close_plain(const ConnEnv& env, ConnHook& conn, TimedSocket& stream) {
        // Replaces the hook used while serving, which would cancel this wait on a graceful stop if
        // the connection counted as idle.
        close_on_forced_stop(conn, stream);
        boost::system::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        // The larger of the two, so that a short I/O time-out does not cut into the first
        // allowance.
        const auto last = Clock::now() + std::max(settings.io_timeout, settings.disconnect_timeout);
        stream.linger(settings.disconnect_timeout, settings.io_timeout);
        char sink[4096];
        for (;;) {
            auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
            if (ec) break;
            const auto now = Clock::now();
            // With an allowance of 5 s and 2 s left until `last`, the wait is renewed for 2 s. The
            // test before it keeps that duration above zero.
            if (!env.stopping() && now < last)
                stream.linger_on(std::min<Clock::duration>(settings.disconnect_timeout, last - now));
        }
        stream.close();
    }

    // A graceful stop lets a closing connection's wait for its client run out.
    static void close_on_forced_stop(ConnHook& conn, TimedSocket& low) {
        conn.on_stop = [&low](bool now) {
            if (now) low.close();
        };
    }
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Stops at once, or hurries a graceful stop already under way, and then joins the threads. It must
// not run on one of the server's own threads, which would have to join itself.
HttpServer::~HttpServer() {
    if (!impl_) return;
    stop(false);
    wait();
}

// Checks the address, loads the TLS context and listens on each address the host resolves to; one
// that works is enough. No thread is started yet, so until start() new connections wait in the
// system's backlog.
std::expected<std::unique_ptr<HttpServer>, std::string> HttpServer::bind(std::string address, AppFactory factory,
                                                                         ServerSettings settings,
                                                                         std::optional<TlsConfig> tls) {
    // "host:port" or "[v6]:port"; the port is required and a host too.
    std::string host, port;
    if (!address.empty() && address.front() == '[') {
        std::size_t close = address.find(']');
        if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':')
            return std::unexpected("invalid address : " + address);
        // In "[x]:80" the bracket closes at 2, so the host is the one character from 1 and the
        // port begins at 4.
        host = address.substr(1, close - 1);
        port = address.substr(close + 2);
    } else {
        std::size_t colon = address.rfind(':');
        if (colon == std::string::npos) return std::unexpected("no port in address : " + address);
        host = address.substr(0, colon);
        port = address.substr(colon + 1);
        // The split is at the last colon, so an IPv6 address without brackets leaves one in the
        // host. It is refused, since its last group could pass for a port.
        if (host.find(':') != std::string::npos) return std::unexpected("invalid address : " + address);
    }
    if (host.empty()) return std::unexpected("no host in address : " + address);
    // Five digits at most reach stoul, so it can not overflow; 65536 to 99999 are then refused by
    // value. Port 0 passes and lets the system choose, and port() tells the outcome.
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
        // The resolver may list an endpoint twice, and binding it a second time would fail.
        if (std::find(seen.begin(), seen.end(), ep) != seen.end()) continue;
        seen.push_back(ep);
        tcp::acceptor acc(impl->ctl);
        acc.open(ep.protocol(), ec);
        // Each step runs only if those before it went well, so `ec` holds the first failure.
        // Address reuse lets a restarted server bind while old connections are still in TIME_WAIT.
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
    // A second start, or one after a stop, does nothing.
    if (s.state != Impl::State::Bound) return;
    s.state = Impl::State::Running;
    unsigned n = s.settings.workers ? s.settings.workers : zeri::core::default_threads();
    if (n == 0) n = 1;
    for (unsigned i = 0; i < n; ++i) {
        auto w = std::make_unique<Worker>();
        // Keeps the worker's run from returning before its first connection comes.
        w->guard.emplace(w->ctx.get_executor());
        s.workers.push_back(std::move(w));
    }
    // The vector is complete before the first thread starts and does not change afterwards, so the
    // threads read it without a lock.
    for (auto& w : s.workers) {
        Worker* wp = w.get();
        wp->thread = std::thread([&s, wp] { s.run_worker(*wp); });
    }
    s.ctl_guard.emplace(s.ctl.get_executor());
    for (auto& acc : s.acceptors)
        asio::co_spawn(s.ctl, s.accept_loop(acc), [](std::exception_ptr e) {
            if (e) core::report_panic(e);
        });
    s.ctl_thread = std::thread([&s] { Impl::run_context(s.ctl); });
}

// Starts the stop and returns without waiting for it. Calls may be repeated: the first on a
// running server posts the stop sequence, and a later one can only turn a graceful stop into an
// immediate one.
void HttpServer::stop(bool graceful) {
    Impl& s = *impl_;
    std::unique_lock lk(s.mu);
    switch (s.state) {
        case Impl::State::Bound: {
            boost::system::error_code ignored;
            // No thread is running yet, so the acceptors can be closed from here.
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
            // Posted because the acceptors belong to the control thread. Only the step from
            // Running to Stopping leads here, so the sequence runs once.
            asio::post(s.ctl, [&s, graceful] {
                asio::co_spawn(s.ctl, s.stop_sequence(graceful), [](std::exception_ptr e) {
                    if (e) core::report_panic(e);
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
        // Joined with `mu` held: a second caller of wait() is kept at the lock until the threads
        // are gone.
        s.join_all();
    }
}

// `d` bounds the wait for the Stopped state; joining the threads afterwards may take a little
// longer.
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
    // A successful bind leaves at least one acceptor, so front() is valid. Once the acceptors are
    // closed the result is 0.
    auto ep = impl_->acceptors.front().local_endpoint(ec);
    return ec ? 0 : ep.port();
}

const std::string& HttpServer::address() const { return impl_->address; }

// ---- signals ---------------------------------------------------------------------------------

struct SignalWatch::Impl {
    asio::io_context ctx{1};
    asio::signal_set signals{ctx, SIGINT, SIGQUIT, SIGTERM};
    // Not owned: the servers must outlive the watch.
    std::vector<HttpServer*> servers;
    std::thread thread;

    // A wait serves one signal, so the handler arms the next. A SIGINT during the graceful stop
    // begun by a SIGTERM thus still gets through and forces it.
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
    // Armed before the thread starts, as a context with no work would return from its run at once.
    impl_->arm();
    impl_->thread = std::thread([this] { HttpServer::Impl::run_context(impl_->ctx); });
}

SignalWatch::~SignalWatch() {
    // Ends the run although a wait is still pending. After the join no handler can touch the
    // servers any more.
    impl_->ctx.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace zeri::net
