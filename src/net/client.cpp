#include "net/client.h"

#include <array>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "logger/log.h"
#include "util/ascii.h"
#include "util/mask_url.h"
#include "util/printable.h"

namespace zeri::net {

ZLOG_FILE_TARGET()

using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Outcome = std::expected<ClientResponse, std::string>;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kDeadlineText = "deadline has elapsed";

struct Target {
    bool tls = false;
    std::string host;           // for resolution: no brackets around IPv6
    bool host_is_name = false;  // a name, not an address literal: only names go into SNI
    std::string port;
    std::string host_header;  // as written in the URL, port included when given
    std::string path;         // origin form: path and query
    std::string shown;        // the URL without userinfo, for the log
};

std::expected<Target, std::string> parse_target(std::string_view text) {
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return std::unexpected("invalid URL: " + parsed.error().message());
    const auto& u = *parsed;
    Target t;
    if (u.scheme_id() == boost::urls::scheme::https) {
        t.tls = true;
    } else if (u.scheme_id() != boost::urls::scheme::http) {
        return std::unexpected("invalid URL: scheme is not http or https");
    }
    if (!u.has_authority() || u.encoded_host().empty()) return std::unexpected("invalid URL: no host");
    t.host = u.host_address();
    t.host_is_name = u.host_type() == boost::urls::host_type::name;
    t.port = u.has_port() ? std::string(u.port()) : (t.tls ? "443" : "80");
    t.host_header = u.encoded_host_and_port();
    t.path = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
    if (u.has_query()) {
        t.path += '?';
        t.path += u.encoded_query();
    }
    boost::urls::url shown(u);
    shown.remove_userinfo();
    t.shown = util::mask_url(shown.buffer());  // secret query values too (tokens, keys)
    return t;
}

std::string failure(std::string_view stage, const boost::system::error_code& ec) {
    if (ec == beast::error::timeout) return std::string(kDeadlineText);
    return fmt::format("{} error: {}", stage, ec.message());
}

// The TLS contexts are shared by all requests; only their settings differ.
asio::ssl::context& tls_context(bool verify) {
    static asio::ssl::context unchecked = [] {
        asio::ssl::context c(asio::ssl::context::tls_client);
        c.set_verify_mode(asio::ssl::verify_none);
        return c;
    }();
    static asio::ssl::context checked = [] {
        asio::ssl::context c(asio::ssl::context::tls_client);
        c.set_default_verify_paths();
        c.set_verify_mode(asio::ssl::verify_peer);
        return c;
    }();
    return verify ? checked : unchecked;
}

// Body bytes into `piece` until it is full or the body ends: how many. The limit starts again
// with every read that brings bytes, so a slow but steady peer is read to its end and only one
// silent for the whole limit is cut off.
template <class Stream, class Parser>
Task<std::expected<std::size_t, boost::system::error_code>> read_piece(
    Stream& stream, beast::flat_buffer& buffer, Parser& parser, std::span<char> piece,
    std::optional<std::chrono::milliseconds> limit) {
    std::size_t got = 0;
    while (got < piece.size() && !parser.is_done()) {
        if (limit)
            beast::get_lowest_layer(stream).expires_after(*limit);
        else
            beast::get_lowest_layer(stream).expires_never();
        parser.get().body().data = piece.data() + got;
        parser.get().body().size = piece.size() - got;
        auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, kUseTuple);
        got = piece.size() - parser.get().body().size;
        if (ec && ec != http::error::need_buffer) co_return std::unexpected(ec);
    }
    co_return got;
}

// The head, then the body of a 200 handed to the sink a piece at a time: a large file never
// sits in memory, and a body cut off before its end is a failure, not a short file.
template <class Stream>
Task<Outcome> exchange_to_sink(Stream& stream, const ClientRequest& req) {
    beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(req.body_limit);
    auto [hec, head] = co_await http::async_read_header(stream, buffer, parser, kUseTuple);
    if (hec) co_return std::unexpected(failure("read", hec));
    const unsigned status = parser.get().result_int();
    if (status != 200) co_return ClientResponse{status, {}};
    std::array<char, 16 * 1024> piece{};
    while (!parser.is_done()) {
        auto got = co_await read_piece(stream, buffer, parser, piece, req.deadline);
        if (!got) co_return std::unexpected(failure("read", got.error()));
        if (*got > 0 && !req.body_sink(std::string_view(piece.data(), *got)))
            co_return std::unexpected(std::string("the body could not be stored"));
    }
    co_return ClientResponse{status, {}};
}

// While a read of an open body waits on the peer: a peer that sends little for long (the blanks
// of a long list) is not read on once the caller has gone, nor left to go on.
struct CallerWatch {
    explicit CallerWatch(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    bool over = false;    // the read has ended: the connection is no longer the watch's to touch
    bool closed = false;  // closed for the caller gone
};

// Runs on the connection's executor, as its reads do: the flags need no lock.
template <class Stream>
Task<void> watch_caller(std::shared_ptr<CallerWatch> watch, Stream* stream, std::function<bool()> left) {
    for (;;) {
        watch->timer.expires_after(std::chrono::seconds(1));
        co_await watch->timer.async_wait(kUseTuple);
        if (watch->over) co_return;
        if (left()) {
            watch->closed = true;
            beast::get_lowest_layer(*stream).close();
            co_return;
        }
    }
}

// The body of a 200 read a piece at a time as the caller passes it on: the connection, what was
// read past the head and the parser are its own from then on.
template <class Stream>
class OpenBody final : public BodyStream {
public:
    OpenBody(std::unique_ptr<Stream> stream, beast::flat_buffer buffer, http::response_parser<http::string_body>&& head,
             const ClientRequest& req)
        : stream_(std::move(stream)),
          buffer_(std::move(buffer)),
          parser_(std::move(head)),
          deadline_(req.deadline),
          peer_(req.peer),
          log_target_(req.log_target),
          quiet_(req.quiet),
          caller_left_(req.caller_left) {
        parser_.body_limit(boost::none);  // passed on as it comes, never held whole
    }

    Task<bool> next(std::string& out) override {
        static constexpr std::size_t kPiece = 64 * 1024;
        out.resize(kPiece);
        // Ends the watch however the read ends, even with this frame destroyed while it waits.
        struct EndWatch {
            std::shared_ptr<CallerWatch> watch;
            void end() {
                if (!watch) return;
                watch->over = true;
                watch->timer.cancel();
                watch = nullptr;
            }
            ~EndWatch() { end(); }
        } end_watch;
        if (caller_left_) {
            end_watch.watch = std::make_shared<CallerWatch>(stream_->get_executor());
            asio::co_spawn(stream_->get_executor(), watch_caller(end_watch.watch, stream_.get(), caller_left_),
                           asio::detached);
        }
        auto got = co_await read_piece(*stream_, buffer_, parser_, out, deadline_);
        const bool closed_for_caller = end_watch.watch && end_watch.watch->closed;
        end_watch.end();
        if (!got) {
            out.clear();
            if (!quiet_ && !closed_for_caller)
                ZLOG_AT(logger::Level::ERROR, log_target_, "http request to {} meet exception : {}", peer_,
                        failure("read", got.error()));
            co_return false;
        }
        out.resize(*got);  // empty at the end of the body only
        co_return true;
    }

private:
    std::unique_ptr<Stream> stream_;
    beast::flat_buffer buffer_;
    http::response_parser<http::buffer_body> parser_;
    std::optional<std::chrono::milliseconds> deadline_;
    std::string peer_;
    std::string log_target_;
    bool quiet_;
    std::function<bool()> caller_left_;
};

// Writes the request and reads the whole response on an open stream; or, for a 200 whose body
// the caller takes as it comes, hands the stream over with the head.
template <class Stream>
Task<Outcome> exchange(std::unique_ptr<Stream>& owned, http::request<http::string_body>& request,
                       const ClientRequest& req) {
    Stream& stream = *owned;
    const std::size_t body_limit = req.body_limit;
    auto [wec, written] = co_await http::async_write(stream, request, kUseTuple);
    if (wec) co_return std::unexpected(failure("write", wec));
    if (req.body_sink && request.method() != http::verb::head) co_return co_await exchange_to_sink(stream, req);

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(body_limit);
    if (request.method() == http::verb::head) parser.skip(true);  // a length without a body follows
    auto [hec, head] = co_await http::async_read_header(stream, buffer, parser, kUseTuple);
    if (hec) co_return std::unexpected(failure("read", hec));
    if (req.skip_ok_body && parser.get().result_int() == 200) co_return ClientResponse{200, {}};
    if (req.stream_ok_body && parser.get().result_int() == 200 && request.method() != http::verb::head) {
        auto body = std::make_shared<OpenBody<Stream>>(std::move(owned), std::move(buffer), std::move(parser), req);
        co_return ClientResponse{200, {}, std::move(body)};
    }
    if (!parser.is_done()) {
        auto [rec, read] = co_await http::async_read(stream, buffer, parser, kUseTuple);
        if (rec) co_return std::unexpected(failure("read", rec));
    }

    auto res = parser.release();
    co_return ClientResponse{res.result_int(), std::move(res.body())};
}

Task<Outcome> run(const ClientRequest& req, const Target& target, http::verb verb) {
    auto ex = co_await asio::this_coro::executor;
    std::optional<Clock::time_point> deadline;
    if (req.deadline) deadline = Clock::now() + *req.deadline;

    // Name resolution runs on the system resolver and cannot be cut short; the deadline is
    // checked after it and then bounds connect, handshake, write and read.
    tcp::resolver resolver(ex);
    auto [rec, endpoints] = co_await resolver.async_resolve(target.host, target.port, kUseTuple);
    if (rec) co_return std::unexpected(failure("dns", rec));
    if (deadline && Clock::now() >= *deadline) co_return std::unexpected(std::string(kDeadlineText));

    http::request<http::string_body> request{verb, target.path, 11};
    request.set(http::field::host, target.host_header);
    if (req.json_body) {
        request.set("Content-type", "application/json");
        request.body() = *req.json_body;
    }
    if (req.connection_close) request.set("Connection", "close");
    if (req.keep_alive) request.set("Connection", "keep-alive");
    if (req.stream_ok_body) request.set(kRelayHeader, relay_mark());
    request.prepare_payload();

    auto arm = [&](beast::tcp_stream& s) {
        if (deadline)
            s.expires_at(*deadline);
        else
            s.expires_never();
    };

    // On the heap: a body read as it comes takes the connection along.
    if (!target.tls) {
        auto stream = std::make_unique<beast::tcp_stream>(ex);
        arm(*stream);
        auto [cec, ep] = co_await stream->async_connect(endpoints, kUseTuple);
        if (cec) co_return std::unexpected(failure("tcp connect", cec));
        auto out = co_await exchange(stream, request, req);
        boost::system::error_code ignored;
        if (stream) stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
        co_return out;
    }

    // Peers are our own servers and the engine, often with self-made certificates, so the
    // certificate is checked only when the caller asks for it (verify_tls).
    auto stream = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(ex, tls_context(req.verify_tls));
    if (target.host_is_name && !SSL_set_tlsext_host_name(stream->native_handle(), target.host.c_str()))
        co_return std::unexpected(std::string("tls error: cannot set the server name"));
    if (req.verify_tls) stream->set_verify_callback(asio::ssl::host_name_verification(target.host));
    arm(beast::get_lowest_layer(*stream));
    auto [cec, ep] = co_await beast::get_lowest_layer(*stream).async_connect(endpoints, kUseTuple);
    if (cec) co_return std::unexpected(failure("tcp connect", cec));
    auto [hec] = co_await stream->async_handshake(asio::ssl::stream_base::client, kUseTuple);
    if (hec) co_return std::unexpected(failure("tls handshake", hec));
    // No TLS close_notify: the connection is used once and the response is complete.
    co_return co_await exchange(stream, request, req);
}

}  // namespace

bool ClientResponse::is_json() const {
    boost::system::error_code ec;
    (void)boost::json::parse(body, ec);
    return !ec;
}

Task<std::expected<ClientResponse, std::string>> send(ClientRequest req) {
    using logger::Level;
    auto fail = [&](std::string text) -> Outcome {
        if (!req.quiet) ZLOG_AT(Level::ERROR, req.log_target, "http request to {} meet exception : {}", req.peer, text);
        return std::unexpected(std::move(text));
    };

    auto target = parse_target(req.url);
    if (!target) co_return fail(target.error());
    auto verb = http::string_to_verb(method_text(req.method));
    if (verb == http::verb::unknown) co_return fail("unsupported method");

    if (!req.quiet) {
        if (req.omit_verb)
            ZLOG_AT(Level::INFO, req.log_target, "send request to {} : {}", req.peer, target->shown);
        else
            ZLOG_AT(Level::INFO, req.log_target, "send request to {} : {} {}", req.peer,
                    util::lower(http::to_string(verb)), target->shown);
        if (!req.info_after_send.empty()) ZLOG_AT(Level::INFO, req.log_target, "{}", req.info_after_send);
    }

    Outcome out;
    try {
        out = co_await run(req, *target, verb);
    } catch (const std::exception& e) {
        out = std::unexpected(std::string(e.what()));
    }
    if (!out) co_return fail(std::move(out.error()));
    if (out->status != 200 && !req.quiet)
        ZLOG_AT(Level::WARN, req.log_target, "response from {}, status code = {}, body = {}",
                req.warn_peer.empty() ? req.peer : req.warn_peer, out->status,
                util::printable(out->body));
    co_return out;
}

}  // namespace zeri::net
