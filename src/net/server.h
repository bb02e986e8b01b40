// HTTP/1.1 and HTTP/2 server: one acceptor, W single-threaded workers, a connection stays on
// the worker that accepted it until it closes.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/app.h"
#include "net/tls.h"

namespace zeri::net {

struct ServerSettings {
    unsigned workers = 0;  // 0: hardware concurrency
    int backlog = 1024;
    std::chrono::milliseconds keep_alive{5000};          // idle time between two requests
    std::chrono::milliseconds head_timeout{5000};        // request head complete after its first byte
    std::chrono::milliseconds disconnect_timeout{1000};  // client's own close after ours (and TLS close_notify),
                                                         // from the last bytes it sent
    std::chrono::milliseconds shutdown_timeout{5000};    // graceful stop: in-flight requests finish within this
    std::chrono::milliseconds handshake_timeout{5000};   // TLS handshake
    std::chrono::milliseconds io_timeout{30000};         // no progress while reading a body or writing a reply;
                                                         // the most a client still sending keeps our close waiting
    std::size_t header_limit = 64 * 1024;
};

class HttpServer {
public:
    // Resolves and binds `address` ("host:port", "[v6]:port"; a port is required, "0" picks a
    // free one) and listens, but accepts nothing before start(). With `tls`, the context is
    // built from the PEM files first (its failures are logged there).
    static std::expected<std::unique_ptr<HttpServer>, std::string> bind(std::string address, AppFactory factory,
                                                                       ServerSettings settings = {},
                                                                       std::optional<TlsConfig> tls = std::nullopt);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Starts the workers (each builds its app) and begins accepting. Once only.
    void start();
    // Stops accepting. Graceful: idle connections close at once, requests in flight finish
    // within the shutdown timeout. Otherwise everything ends now. Any thread, any number of times.
    void stop(bool graceful);
    // Blocks until the server has stopped and its threads have ended.
    void wait();
    // Like wait(), for at most `d`; true when stopped.
    bool wait_for(std::chrono::milliseconds d);
    bool stopped() const;

    // The bound port (of the first listener when the name resolved to several addresses).
    std::uint16_t port() const;
    const std::string& address() const;

    struct Impl;

private:
    explicit HttpServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Signal handling for a set of servers: SIGINT and SIGQUIT stop them all at once, SIGTERM
// stops them gracefully. Handling ends when the returned object is destroyed.
class SignalWatch {
public:
    explicit SignalWatch(std::vector<HttpServer*> servers);
    ~SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;
    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace zeri::net
