// The server's side of an HTTP/2 connection around the nghttp2 session: the socket's reads and
// writes, the idle and stall watch, and what a stop of the server does to it.
#include "net/h2_conn.h"

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "logger/log.h"

ZLOG_TARGET("zeri::net::server");

namespace zeri::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Idle and stall watch of one HTTP/2 connection (nghttp2 drives the reads and writes).
struct H2State {
    int inflight = 0;
    int writing = 0;
    int streaming = 0;            // bodies made as they go, not yet ended
    TimedSocket* low = nullptr;   // the connection's socket, while the connection lasts
    bool draining = false;
    bool closed = false;
    bool done = false;
    Clock::time_point last_activity = Clock::now();
    void touch() { last_activity = Clock::now(); }
};

template <class Stream>
Task<std::size_t> h2_read(Stream* s, std::shared_ptr<H2State> st, std::span<char> b) {
    if (st->closed) co_return 0;
    auto [ec, n] = co_await s->async_read_some(asio::buffer(b.data(), b.size()), kTuple);
    st->touch();
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated || st->closed) co_return 0;
    if (ec) throw boost::system::system_error(ec);
    co_return n;
}

// In slices, each under the socket's send limit: a client that takes nothing for the I/O
// time-out is cut off, a slow one is not; between writes (the next piece being made) nothing runs.
template <class Stream>
Task<void> h2_write(Stream* s, TimedSocket* low, std::chrono::milliseconds limit, std::shared_ptr<H2State> st,
                    std::span<const char> b) {
    if (st->closed) throw boost::system::system_error(asio::error::operation_aborted);
    ++st->writing;
    st->touch();
    const char* data = b.data();
    std::size_t left = b.size();
    boost::system::error_code ec;
    while (left > 0 && !ec) {
        std::size_t n = std::min(left, kWriteChunk);
        low->send_limit(limit);
        auto [wec, written] = co_await asio::async_write(*s, asio::buffer(data, n), kTuple);
        ec = wec;
        data += n;
        left -= n;
        st->touch();
    }
    low->expires_never();
    --st->writing;
    if (ec) throw boost::system::system_error(ec);
}

// Counts a request's work as in flight for as long as it lasts.
struct InFlight {
    H2State& st;
    explicit InFlight(H2State& s) : st(s) { ++st.inflight; }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    ~InFlight() {
        --st.inflight;
        st.touch();
    }
};

// A body made as it goes out: the making of each piece is work in hand, not idleness (a step
// that reads on through a long file sends nothing for a while). The wait for the client to take
// a piece is not: a client that stops reading is still closed as idle.
class MadeInFlight final : public BodyStream {
public:
    // The connection keeps the low unsent mark while any such body is under way.
    MadeInFlight(std::shared_ptr<BodyStream> body, std::shared_ptr<H2State> st)
        : body_(std::move(body)), st_(std::move(st)) {
        if (st_->streaming++ == 0 && st_->low) st_->low->low_unsent_mark(true);
    }
    ~MadeInFlight() override {
        if (--st_->streaming == 0 && st_->low) st_->low->low_unsent_mark(false);
    }
    MadeInFlight(const MadeInFlight&) = delete;
    MadeInFlight& operator=(const MadeInFlight&) = delete;
    Task<bool> next(std::string& out) override {
        const InFlight making(*st_);
        co_return co_await body_->next(out);
    }

private:
    std::shared_ptr<BodyStream> body_;
    std::shared_ptr<H2State> st_;
};

Task<Response> h2_dispatch(const App* app, std::shared_ptr<H2State> st, Request& req) {
    Response resp;
    {
        const InFlight handling(*st);
        resp = co_await handle_request(*app, req);
    }
    if (resp.stream) resp.stream = std::make_shared<MadeInFlight>(std::move(resp.stream), st);
    co_return resp;
}

// Closes an HTTP/2 connection that idles past keep-alive, or is drained by a graceful stop once
// nothing is in flight. A stalled write is the socket's send limit's to cut.
Task<void> h2_watch(const ServerSettings& settings, std::shared_ptr<H2State> st,
                    std::function<void()> close_now) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    const auto tick = std::clamp<std::chrono::milliseconds>(settings.keep_alive, std::chrono::milliseconds(10),
                                                            std::chrono::milliseconds(500));
    for (;;) {
        t.expires_after(tick);
        co_await t.async_wait(kTuple);
        if (st->done || st->closed) co_return;
        auto quiet = Clock::now() - st->last_activity;
        bool idle = st->inflight == 0 && st->writing == 0;
        if (idle && (quiet >= settings.keep_alive || st->draining)) {
            st->closed = true;
            close_now();
            co_return;
        }
    }
}

}  // namespace

template <class Stream>
Task<void> serve_h2_conn(const ConnEnv& env, ConnHook& conn, Stream& s, TimedSocket& low, std::string preread,
                         const ConnInfo& info) {
    low.expires_never();
    auto st = std::make_shared<H2State>();
    // A body that outlives the connection leaves its socket alone, however the connection ends.
    st->low = &low;
    struct Unlink {
        H2State& st;
        ~Unlink() { st.low = nullptr; }
    } unlink{*st};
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
    asio::co_spawn(env.worker.ctx, h2_watch(env.settings, st, close_now), asio::detached);

    H2Io io;
    Stream* sp = &s;
    io.read_some = [sp, st](std::span<char> b) { return h2_read(sp, st, b); };
    TimedSocket* lp = &low;
    const auto limit = env.settings.io_timeout;
    io.write_all = [sp, lp, limit, st](std::span<const char> b) { return h2_write(sp, lp, limit, st, b); };
    const App* app = &*env.worker.app;
    Dispatch dispatch = [app, st](Request& req) { return h2_dispatch(app, st, req); };
    // nghttp2 bounds bodies before it knows the route; the route's own limit is checked
    // again when the request is handled.
    const std::size_t max_body = app->largest_body();
    try {
        co_await serve_h2(std::move(io), std::move(preread), info, std::move(dispatch), max_body);
    } catch (const std::exception& e) {
        ZLOG_DEBUG("http/2 connection from {} ended : {}", info.remote_addr, e.what());
    }
    st->done = true;
    conn.on_stop = [](bool) {};
}

template Task<void> serve_h2_conn(const ConnEnv&, ConnHook&, TimedSocket&, TimedSocket&, std::string, const ConnInfo&);
template Task<void> serve_h2_conn(const ConnEnv&, ConnHook&, beast::ssl_stream<TimedSocket>&, TimedSocket&,
                                  std::string, const ConnInfo&);

}  // namespace zeri::net
