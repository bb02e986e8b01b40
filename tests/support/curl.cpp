/*
 * Performs HTTP transfers through libcurl and hosts an in-process server for them to talk to. The
 * one-shot function and the session both end in run(), which turns a request into handle options,
 * blocks until the transfer is over and fills the response through the header and body callbacks.
 * Those callbacks work on locals of run(), so their pointers are good only during the transfer.
 * The one-shot path frees its handle afterwards, while a session resets its handle before the next
 * transfer and so keeps its connections.
 */
#include "support/curl.h"

#include "util/ascii.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <cctype>
#include <mutex>
#include <stdexcept>

namespace zeri::test {

namespace {

using util::iequals;

// libcurl wants its global setup done before handles are made. call_once also makes a second
// thread wait here until the first has finished it.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// What on_body needs for one transfer: the string to append to and the observer to tell. It owns
// neither; both outlive curl_easy_perform.
struct BodySink {
    std::string* body;
    const std::function<void(std::size_t)>* on_data;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    sink->body->append(data, size * n);
    // The observer gets the running total, not the size of this piece: pieces of 10 and 5 bytes
    // report 10 and then 15.
    if (*sink->on_data) (*sink->on_data)(sink->body->size());
    // curl takes any other count as a write error and aborts the transfer.
    return size * n;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* out = static_cast<CurlResponse*>(user);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
        out->headers.clear();  // a new (possibly final) response begins: 100 Continue came before
        return size * n;
    }
    // Only the first colon splits, so a value such as a URL keeps its own. The blank line that
    // ends the headers has no colon and is skipped.
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos)
        out->headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    return size * n;
}

// curl calls this between creating the socket and connecting it, so the small buffer already
// counts when TCP negotiates its window. A reused connection does not come through here.
int set_receive_buffer(void* user, curl_socket_t fd, curlsocktype) {
    const int size = *static_cast<const int*>(user);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    return CURL_SOCKOPT_OK;
}

CurlResponse run(CURL* h, const CurlRequest& req) {
    CurlResponse out;
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    // Keeps curl from using signals for its timeouts, which would be unsuitable in a process with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
    // Below a byte a second for the whole limit: nothing came in that time.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, req.stall_limit ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, req.stall_limit ? static_cast<long>(req.stall_limit->count()) : 0L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    out.body.reserve(req.body_reserve);
    BodySink sink{&out.body, &req.on_data};
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &out);
    // An empty string turns proxies off, including those named by environment variables such as
    // http_proxy.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, req.path_as_is ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, req.verify_tls ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, req.verify_tls ? 2L : 0L);
    if (!req.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, req.ca_file.c_str());
    if (!req.interface.empty()) curl_easy_setopt(h, CURLOPT_INTERFACE, req.interface.c_str());
    // Set or cleared each time: a session's handle keeps what an earlier transfer set.
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, req.receive_buffer > 0 ? set_receive_buffer : nullptr);
    curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &req.receive_buffer);
    if (!req.request_target.empty()) curl_easy_setopt(h, CURLOPT_REQUEST_TARGET, req.request_target.c_str());

    long version = CURL_HTTP_VERSION_1_1;
    switch (req.version) {
        case HttpVersion::Http10: version = CURL_HTTP_VERSION_1_0; break;
        case HttpVersion::Http11: version = CURL_HTTP_VERSION_1_1; break;
        case HttpVersion::Http2PriorKnowledge: version = CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE; break;
        case HttpVersion::Http2: version = CURL_HTTP_VERSION_2TLS; break;
    }
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, version);

    // NOBODY makes curl send HEAD and not wait for the body that a Content-Length announces.
    if (req.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_NOBODY, 0L);
        if (req.method == "GET" && !req.body) {
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        } else {
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
        }
    }
    if (req.body) {
        // curl keeps this pointer and does not copy the data, so req.body must stay unchanged
        // until the transfer ends. The explicit size lets the body contain zero bytes. POSTFIELDS
        // alone would send POST, hence the method name below.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }

    curl_mime* mime = nullptr;
    if (!req.form.empty()) {
        mime = curl_mime_init(h);
        for (const FormPart& p : req.form) {
            curl_mimepart* part = curl_mime_addpart(mime);
            curl_mime_name(part, p.name.c_str());
            if (!p.file_path.empty())
                curl_mime_filedata(part, p.file_path.c_str());
            else
                curl_mime_data(part, p.data.data(), p.data.size());
            if (!p.filename.empty()) curl_mime_filename(part, p.filename.c_str());
            if (!p.content_type.empty()) curl_mime_type(part, p.content_type.c_str());
        }
        curl_easy_setopt(h, CURLOPT_MIMEPOST, mime);
    }

    curl_slist* list = nullptr;
    for (const auto& hd : req.headers) list = curl_slist_append(list, hd.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

    CURLcode rc = curl_easy_perform(h);
    curl_slist_free_all(list);
    // A session's handle lives on, so it must not keep a pointer to the list just freed. The form
    // is detached below for the same reason.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    if (mime) {
        curl_easy_setopt(h, CURLOPT_MIMEPOST, nullptr);
        curl_mime_free(mime);
    }
    // After a failure the status stays 0, but headers and body keep what arrived before the error.
    if (rc != CURLE_OK) {
        out.error = curl_easy_strerror(rc);
        return out;
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
    long v = 0;
    curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &v);
    out.http_version = v == CURL_HTTP_VERSION_1_0 ? 10 : v == CURL_HTTP_VERSION_1_1 ? 11 : v == CURL_HTTP_VERSION_2_0 ? 20 : 0;
    curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &out.new_connections);
    curl_easy_getinfo(h, CURLINFO_LOCAL_PORT, &out.local_port);
    return out;
}

}  // namespace

std::optional<std::string> CurlResponse::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

std::vector<std::string> CurlResponse::header_all(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) out.push_back(v);
    return out;
}

CurlResponse curl_perform(const CurlRequest& req) {
    global_init();
    CURL* h = curl_easy_init();
    if (!h) throw std::runtime_error("curl_easy_init failed");
    CurlResponse out = run(h, req);
    curl_easy_cleanup(h);
    return out;
}

CurlSession::CurlSession() {
    global_init();
    handle_ = curl_easy_init();
    if (!handle_) throw std::runtime_error("curl_easy_init failed");
}

CurlSession::~CurlSession() { curl_easy_cleanup(static_cast<CURL*>(handle_)); }

CurlResponse CurlSession::perform(const CurlRequest& req) {
    CURL* h = static_cast<CURL*>(handle_);
    // Options of the previous transfer must not leak into this one; the connection cache stays.
    curl_easy_reset(h);
    return run(h, req);
}

net::ServerSettings TestServer::small_settings() {
    net::ServerSettings s;
    s.workers = 2;
    return s;
}

TestServer::TestServer(net::AppFactory factory, net::ServerSettings settings, std::optional<net::TlsConfig> tls,
                       std::string address)
    : tls_(tls.has_value()) {
    host_ = address.substr(0, address.rfind(':'));
    auto server = net::HttpServer::bind(address, std::move(factory), settings, std::move(tls));
    if (!server) throw std::runtime_error("test server bind failed: " + server.error());
    server_ = std::move(*server);
    server_->start();
}

TestServer::~TestServer() {
    server_->stop(false);
    server_->wait();
}

std::string TestServer::url(std::string_view path) const {
    return std::string(tls_ ? "https://" : "http://") + host_ + ":" + std::to_string(port()) + std::string(path);
}

}  // namespace zeri::test
