// libcurl as an independent HTTP client for tests, and an in-process HttpServer to talk to.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/server.h"

namespace zeri::test {

enum class HttpVersion {
    Http10,
    Http11,
    Http2PriorKnowledge,  // h2c without upgrade (curl --http2-prior-knowledge)
    Http2,                // ALPN on TLS, HTTP/1.1 on plain (curl --http2)
};

// One part of a multipart/form-data body built by curl itself (curl -F).
struct FormPart {
    std::string name;
    std::string data;           // the content, unless `file_path` is set
    std::string filename{};     // sent as filename="..." (a file part) when not empty
    std::string file_path{};    // read the content from this file
    std::string content_type{};
};

struct CurlRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::string> headers{};  // "Name: value"; "Name:" removes one curl would add
    std::optional<std::string> body{};
    std::vector<FormPart> form{};  // when not empty: a multipart/form-data POST (body is ignored)
    std::string interface{};  // local source address, e.g. "127.0.0.2" (CURLOPT_INTERFACE)
    HttpVersion version = HttpVersion::Http11;
    bool verify_tls = false;  // false: like curl -k
    std::string ca_file{};    // trust anchors when verifying (CURLOPT_CAINFO)
    bool path_as_is = true;   // send "..", "." segments as written (curl --path-as-is)
    std::string request_target{};  // sent as the request line's target byte for byte, when not empty
    // Only a bound on a transfer that hangs: a busy machine or a sanitized build may take long.
    // Zero: none.
    std::chrono::milliseconds timeout{std::chrono::minutes(2)};
    // When set, a transfer that receives nothing for this long fails ("Timeout was reached"),
    // however long it has run: for long transfers, whose whole time is the machine's to decide.
    std::optional<std::chrono::seconds> stall_limit{};
    std::function<void(std::size_t received)> on_data{};  // after each piece of the body
    int receive_buffer = 0;  // the connection's SO_RCVBUF when set (a slow reader's small buffer)
    std::size_t body_reserve = 0;  // room made for the body first (no pause to grow it halfway)
};

struct CurlResponse {
    long status = 0;             // 0 when the transfer failed
    std::string error;           // curl's error text when it failed
    std::vector<std::pair<std::string, std::string>> headers;  // final response, in order
    std::string body;
    long http_version = 0;       // 10, 11 or 20
    long new_connections = 0;    // 0 when an existing connection was reused
    long local_port = 0;

    // First value of a header (case-insensitive name).
    std::optional<std::string> header(std::string_view name) const;
    // Every value of a header.
    std::vector<std::string> header_all(std::string_view name) const;
    bool ok() const { return error.empty(); }
};

// One transfer on a fresh handle.
CurlResponse curl_perform(const CurlRequest& req);

// A handle kept between transfers, so connections are reused (keep-alive tests).
class CurlSession {
public:
    CurlSession();
    ~CurlSession();
    CurlSession(const CurlSession&) = delete;
    CurlSession& operator=(const CurlSession&) = delete;
    CurlResponse perform(const CurlRequest& req);

private:
    void* handle_;
};

// An HttpServer on 127.0.0.1:0 (or `address`), started; stopped and joined on destruction.
class TestServer {
public:
    explicit TestServer(net::AppFactory factory, net::ServerSettings settings = small_settings(),
                        std::optional<net::TlsConfig> tls = std::nullopt, std::string address = "127.0.0.1:0");
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // Two workers keep test servers light.
    static net::ServerSettings small_settings();

    std::uint16_t port() const { return server_->port(); }
    // "http://127.0.0.1:<port>" + path ("https://" with TLS; "localhost" is avoided on purpose).
    std::string url(std::string_view path = "/") const;
    net::HttpServer& server() { return *server_; }

private:
    std::unique_ptr<net::HttpServer> server_;
    bool tls_;
    std::string host_;
};

}  // namespace zeri::test
