// HTTP client for calls between our servers and to the engine: one fresh connection per request.
#pragma once
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.h"

namespace zeri::net {

struct ClientRequest {
    Method method = Method::GET;
    std::string url;                       // absolute http:// URL (https:// accepted too)
    std::optional<std::string> json_body;  // sent with "Content-type" "application/json"
    bool connection_close = false;         // adds "Connection" "close"
    bool keep_alive = false;               // adds "Connection" "keep-alive"
    std::optional<std::chrono::milliseconds> deadline;  // whole exchange, body included
    std::string_view peer = "Orvane Config Server";     // name in the log lines
    std::string_view warn_peer = {};                     // name in the non-200 line, when it differs
    bool omit_verb = false;                              // send line without the verb: "<peer> : <url>"
    std::string info_after_send;                         // logged at info level right after the send line
    std::string_view log_target = "zeri";               // target of the log lines
    std::size_t body_limit = 64 * 1024 * 1024;          // a longer response body is an error
    bool verify_tls = false;                            // check the https peer's certificate and name
    bool quiet = false;                                 // no log lines: the caller words the outcome
    // When set, the body of a 200 answer goes here piece by piece instead of into `body`, with
    // `deadline` started again by every read that brings bytes (an idle limit once the head is
    // in); false from the sink ends the exchange as a failure. The body of any other status is
    // not read at all.
    std::function<bool(std::string_view)> body_sink;
    bool skip_ok_body = false;  // a 200 is returned once its head is in, its body left unread (empty)
    // A 200 is returned once its head is in, its body left to be read from ClientResponse::stream
    // as the caller passes it on, `deadline` started again by every read that brings bytes; a
    // failure there is logged as the exchange's would be. The body of any other status is read as
    // usual. The request carries kRelayHeader.
    bool stream_ok_body = false;
    // With stream_ok_body: whether the caller has gone, asked every second while the open body
    // waits on the peer. Once it has, the connection is closed, so the peer stops too, and the body
    // ends cut off without a line: nobody is left to read it.
    std::function<bool()> caller_left = {};
};

struct ClientResponse {
    unsigned status = 0;
    std::string body;  // bytes as received (decoded when chunked)
    std::shared_ptr<BodyStream> stream = nullptr;  // the open body of a 200 (see stream_ok_body)
    bool is_json() const;
};

// Logs "send request to <peer> : <verb> <url>" (info), "http request to <peer> meet exception : <e>"
// (error) and "response from <peer>, status code = N, body = B" (warn, for non-200), unless quiet.
// URL userinfo is never logged. The error is the exception text; "deadline has elapsed" when the
// deadline ran out. Any status is a value; only a failed exchange is an error.
Task<std::expected<ClientResponse, std::string>> send(ClientRequest req);

}  // namespace zeri::net
