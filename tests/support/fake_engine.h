// A small HTTP/1.1 server on 127.0.0.1 for tests: records every request it receives and
// answers from a script. Stands in for the streaming engine, callback backends, other servers.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zeri::test {

struct RecordedRequest {
    std::string method;                                        // as received, e.g. "POST"
    std::string target;                                        // path and query as received
    std::string path;                                          // target before "?"
    std::string query;                                         // target after "?", empty when none
    std::vector<std::pair<std::string, std::string>> headers;  // names spelled as received, in order
    std::string body;

    // First value of a header, name compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
    // Every header name spelled exactly as received, in order.
    std::vector<std::string> header_names() const;
};

struct FakeReply {
    unsigned status = 200;
    std::string body = R"({"code":200,"message":"ok"})";
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers{};  // further headers
    std::chrono::milliseconds delay{0};  // wait this long before answering (other connections go on)
    bool close_without_answer = false;   // read the request, then drop the connection
    bool chunked = false;                // send the body in several small chunks
    bool break_body = false;             // send the head and half the body, then drop the connection
    // The body, its length stated, in pieces of this many bytes, each but the first after
    // `trickle_pause`: a slow but steady peer, or with a long pause one that falls silent.
    std::size_t trickle_piece = 0;
    std::chrono::milliseconds trickle_pause{0};
};

using FakeResponder = std::function<FakeReply(const RecordedRequest&)>;

class FakeEngine {
public:
    enum class Transport { Plain, Tls };  // Tls: a fresh self-signed certificate for "localhost"

    // Listens on 127.0.0.1 at a port chosen by the system and serves on its own thread.
    explicit FakeEngine(Transport transport = Transport::Plain);
    ~FakeEngine();
    FakeEngine(const FakeEngine&) = delete;
    FakeEngine& operator=(const FakeEngine&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>" (https with Tls) without a final slash.
    std::string base_url() const;

    // Answer for one method and path (path without query). Later calls replace earlier ones.
    void on(std::string method, std::string path, FakeReply reply);
    void on(std::string method, std::string path, FakeResponder responder);
    // Answer for everything without its own entry (at first: 200 {"code":200,"message":"ok"}).
    void set_default(FakeReply reply);
    void set_default(FakeResponder responder);

    // Requests received so far, in order of arrival (recorded before the answer is sent).
    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    // Requests with this method and path, in order.
    std::vector<RecordedRequest> requests_to(std::string_view method, std::string_view path) const;
    // Waits until at least `n` requests have arrived; false on time-out.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    void clear_requests();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace zeri::test
