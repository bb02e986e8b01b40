/*
 * Plays a scripted HTTP/1.1 server on a loopback port, over plain TCP or TLS. One background
 * thread runs the io_context: the accept loop starts a coroutine for each connection, which reads
 * a request, has it recorded and matched to a responder, and then answers as the reply says. The
 * test's thread and the engine's thread share the script, the fallback and the recorded requests
 * under one mutex. A condition variable wakes tests that wait for requests to arrive.
 */
#include "support/fake_engine.h"

#include "util/ascii.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cctype>
#include <stdexcept>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace zeri::test {

namespace {

using util::iequals;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
// With as_tuple a failed operation returns its error code instead of throwing, so a coroutine can
// check it and end its connection quietly.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

std::string chunked_response(const FakeReply& reply) {
    std::string out =
        fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nTransfer-Encoding: chunked\r\n", reply.status,
                    std::string_view(http::obsolete_reason(http::int_to_status(reply.status))), reply.content_type);
    for (const auto& [name, value] : reply.headers) out += fmt::format("{}: {}\r\n", name, value);
    out += "\r\n";
    // Small uneven pieces so a reader that takes only the first chunk is caught.
    std::string_view rest = reply.body;
    std::size_t piece = 7;
    // Sizes alternate between 7 and 3: a 12-byte body goes out as chunks of 7, 3 and 2. An empty
    // body skips the loop and leaves just the closing zero chunk.
    while (!rest.empty()) {
        auto n = std::min(piece, rest.size());
        out += fmt::format("{:x}\r\n{}\r\n", n, rest.substr(0, n));
        rest.remove_prefix(n);
        piece = piece == 7 ? 3 : 7;
    }
    out += "0\r\n\r\n";
    return out;
}

// Server context with a throw-away EC key and a self-signed certificate for "localhost".
std::unique_ptr<asio::ssl::context> self_signed_context() {
    auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    if (!key || !cert) throw std::runtime_error("fake engine: no key or certificate");
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Starts a minute in the past, so that it is already valid at the first handshake, and lasts a
    // day.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    X509_set_issuer_name(cert.get(), name);
    // The signature covers the fields set above, so it comes after them. The context takes its own
    // references to certificate and key, so the local owners can release theirs.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0 ||
        SSL_CTX_use_certificate(ctx->native_handle(), cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx->native_handle(), key.get()) != 1)
        throw std::runtime_error("fake engine: cannot set up TLS");
    return ctx;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (iequals(n, name)) return v;
    return std::nullopt;
}

std::vector<std::string> RecordedRequest::header_names() const {
    std::vector<std::string> names;
    for (const auto& [n, v] : headers) names.push_back(n);
    return names;
}

// mu guards recorded, script and fallback. The acceptor and tls are set up before the thread
// starts. io is declared first so that it is destroyed last, after the acceptor that depends on
// it.
struct FakeEngine::State {
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    std::unique_ptr<asio::ssl::context> tls;
    std::thread thread;

    mutable std::mutex mu;
    mutable std::condition_variable arrived;
    std::vector<RecordedRequest> recorded;
    std::map<std::pair<std::string, std::string>, FakeResponder> script;
    FakeResponder fallback = [](const RecordedRequest&) { return FakeReply{}; };

    // Runs on the engine's thread. The responder is copied out and called after the lock is
    // released, so it may call engine methods that take the mutex, and a slow one does not block
    // the test. The request is recorded before its reply exists, so a waiting test can wake before
    // the client has an answer.
    FakeReply answer_for(const RecordedRequest& r) {
        FakeResponder responder;
        {
            std::lock_guard lock(mu);
            auto it = script.find({r.method, r.path});
            responder = it != script.end() ? it->second : fallback;
            recorded.push_back(r);
        }
        arrived.notify_all();
        return responder(r);
    }

    asio::awaitable<void> serve_tls(tcp::socket socket) {
        // The stream lives in this frame for as long as serve() uses it by reference. A failed
        // handshake ends the connection with nothing recorded.
        asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
        auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kUseTuple);
        if (!ec) co_await serve(stream);
    }

    asio::awaitable<void> serve_plain(tcp::socket socket) { co_await serve(socket); }

    // Answers requests on one connection until an error or a reply ends it. The buffer outlives
    // each round because it may already hold the start of the next request; the parser is new each
    // time, as it takes a single message.
    template <class Stream>
    asio::awaitable<void> serve(Stream& socket) {
        beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(256 * 1024 * 1024);
            // The headers are read on their own first, since a client that sent Expect waits for
            // the answer below before sending its body.
            auto [hec, hn] = co_await http::async_read_header(socket, buffer, parser, kUseTuple);
            if (hec) co_return;
            // curl holds back a large body until told to go on
            if (iequals(parser.get()[http::field::expect], "100-continue")) {
                static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                auto [cec, cn] = co_await asio::async_write(socket, asio::buffer(kContinue), kUseTuple);
                if (cec) co_return;
            }
            auto [rec, n] = co_await http::async_read(socket, buffer, parser, kUseTuple);
            if (rec) co_return;
            auto req = parser.release();

            RecordedRequest r;
            r.method = std::string(req.method_string());
            r.target = std::string(req.target());
            // "/a?x=1" gives the path "/a" and the query "x=1". Without a '?' q is npos, and
            // substr(0, npos) is the whole target.
            auto q = r.target.find('?');
            r.path = r.target.substr(0, q);
            r.query = q == std::string::npos ? "" : r.target.substr(q + 1);
            for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
            r.body = std::move(req.body());

            FakeReply reply = answer_for(r);
            if (reply.delay.count() > 0) {
                asio::steady_timer timer(socket.get_executor(), reply.delay);
                co_await timer.async_wait(kUseTuple);
            }
            if (reply.close_without_answer) co_return;

            bool keep = req.keep_alive();
            if (reply.break_body) {
                // Announces one byte more than the body has and sends half of it: a 10-byte body
                // is declared as 11 and 5 bytes go out. The extra byte leaves even an empty body
                // incomplete when the connection closes.
                auto raw = fmt::format("HTTP/1.1 {} X\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n{}",
                                       reply.status, reply.content_type, reply.body.size() + 1,
                                       std::string_view(reply.body).substr(0, reply.body.size() / 2));
                co_await asio::async_write(socket, asio::buffer(raw), kUseTuple);
                co_return;
            }
            if (reply.trickle_piece > 0) {
                co_await trickle(socket, reply);
                co_return;
            }
            if (reply.chunked) {
                auto raw = chunked_response(reply);
                auto [wec, w] = co_await asio::async_write(socket, asio::buffer(raw), kUseTuple);
                if (wec) co_return;
            } else {
                http::response<http::string_body> res;
                res.version(11);
                res.result(reply.status);
                res.set(http::field::content_type, reply.content_type);
                for (const auto& [name, value] : reply.headers) res.set(name, value);
                res.body() = std::move(reply.body);
                res.keep_alive(keep);
                res.prepare_payload();
                // A reply to HEAD carries the length of the body it leaves out.
                http::response_serializer<http::string_body> sr(res);
                auto [wec, w] = req.method() == http::verb::head
                                    ? co_await http::async_write_header(socket, sr, kUseTuple)
                                    : co_await http::async_write(socket, sr, kUseTuple);
                if (wec) co_return;
            }
            if (!keep) {
                boost::system::error_code ignored;
                beast::get_lowest_layer(socket).shutdown(tcp::socket::shutdown_send, ignored);
                co_return;
            }
        }
    }

    template <class Stream>
    asio::awaitable<void> trickle(Stream& socket, const FakeReply& reply) {
        const auto head = fmt::format("HTTP/1.1 {} X\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n",
                                      reply.status, reply.content_type, reply.body.size());
        auto [hec, hn] = co_await asio::async_write(socket, asio::buffer(head), kUseTuple);
        if (hec) co_return;
        // With a piece of 4, a 10-byte body goes out as 4, 4 and 2 bytes, with a pause before the
        // second and third. The piece must be above 0, which serve() checks, or the loop would not
        // advance.
        for (std::size_t at = 0; at < reply.body.size(); at += reply.trickle_piece) {
            if (at > 0) {
                asio::steady_timer timer(socket.get_executor(), reply.trickle_pause);
                co_await timer.async_wait(kUseTuple);
            }
            const auto piece = std::string_view(reply.body).substr(at, reply.trickle_piece);
            auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(piece), kUseTuple);
            if (wec) co_return;
        }
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(kUseTuple);
            if (ec) {
                if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
                continue;
            }
            if (tls)
                asio::co_spawn(io, serve_tls(std::move(socket)), asio::detached);
            else
                asio::co_spawn(io, serve_plain(std::move(socket)), asio::detached);
        }
    }
};

// The socket is listening before the constructor returns, so port() is known and clients can
// connect at once. Port 0 lets the system pick a free one, so engines can run side by side.
FakeEngine::FakeEngine(Transport transport) : state_(std::make_shared<State>()) {
    if (transport == Transport::Tls) state_->tls = self_signed_context();
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    state_->acceptor.open(ep.protocol());
    state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    state_->acceptor.bind(ep);
    state_->acceptor.listen();
    // Spawned before run(), which would return at once if it had no work. After that the pending
    // accept keeps it running.
    asio::co_spawn(state_->io, state_->accept_loop(), asio::detached);
    state_->thread = std::thread([s = state_.get()] { s->io.run(); });
}

FakeEngine::~FakeEngine() {
    // Stopping drops connections still waiting on a delay; their frames go with the io_context.
    state_->io.stop();
    // The thread holds a bare pointer to the state, so it has to end before state_ is released.
    if (state_->thread.joinable()) state_->thread.join();
}

std::uint16_t FakeEngine::port() const {
    return state_->acceptor.local_endpoint().port();
}

std::string FakeEngine::base_url() const {
    return fmt::format("{}://127.0.0.1:{}", state_->tls ? "https" : "http", port());
}

// The responder hands out a fresh copy each time, so serve() can move the body out of one reply
// without emptying the next.
void FakeEngine::on(std::string method, std::string path, FakeReply reply) {
    on(std::move(method), std::move(path), [reply](const RecordedRequest&) { return reply; });
}

void FakeEngine::on(std::string method, std::string path, FakeResponder responder) {
    std::lock_guard lock(state_->mu);
    state_->script[{std::move(method), std::move(path)}] = std::move(responder);
}

void FakeEngine::set_default(FakeReply reply) {
    set_default([reply](const RecordedRequest&) { return reply; });
}

void FakeEngine::set_default(FakeResponder responder) {
    std::lock_guard lock(state_->mu);
    state_->fallback = std::move(responder);
}

std::vector<RecordedRequest> FakeEngine::requests() const {
    std::lock_guard lock(state_->mu);
    return state_->recorded;
}

std::size_t FakeEngine::request_count() const {
    std::lock_guard lock(state_->mu);
    return state_->recorded.size();
}

std::vector<RecordedRequest> FakeEngine::requests_to(std::string_view method, std::string_view path) const {
    std::lock_guard lock(state_->mu);
    std::vector<RecordedRequest> out;
    for (const auto& r : state_->recorded)
        if (r.method == method && r.path == path) out.push_back(r);
    return out;
}

// n is the total recorded since the start or the last clear_requests(), not the number of new
// arrivals. If it is already reached this returns true at once; false means the timeout passed
// first.
bool FakeEngine::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mu);
    return state_->arrived.wait_for(lock, timeout, [&] { return state_->recorded.size() >= n; });
}

void FakeEngine::clear_requests() {
    std::lock_guard lock(state_->mu);
    state_->recorded.clear();
}

}  // namespace zeri::test
