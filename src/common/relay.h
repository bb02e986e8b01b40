// The one way a server of ours relays a request to a peer server of ours: REST -> configuration
// server and engine, console -> REST. Three parts, all data:
//   a Peer    - who answers: name in the log lines, root URL, deadline, how its 200 reports failures;
//   a Row     - request shaping (path template, query keys in the order sent, body policy) and the
//               outcome table (which statuses pass with which texts, what a 200 becomes);
//   run()     - checks, URL, one call, reply.
// Routes whose work is more than one row can say use the pieces on their own: fill() / add_query()
// for the URL, send() for the call, refusal() / read_json() / reply() for the outcome. Every path
// value and query value goes out percent-encoded, so "a%2Fb" stays one segment; "." and ".." are
// refused with 400 "invalid request!".
#pragma once
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "net/client.h"
#include "net/http.h"
#include "net/router.h"

namespace zeri::relay {

inline constexpr std::string_view kNetworkException = "network exception";
inline constexpr std::string_view kInvalidRequest = "invalid request!";

using Answer = std::expected<net::ClientResponse, std::string>;

// ---- the peer -------------------------------------------------------------------------------

enum class Connection : std::uint8_t {
    Default,  // no "Connection" header
    Close,    // "Connection" "close" after the content type
};

// What a 200 tells besides its status.
enum class BodyCode : std::uint8_t {
    Ignored,  // the status alone decides
    Checked,  // a body whose own numeric `code` is not 200 is a failure
};

// Where the peer is and how long it may take come from the request's context (start-up's
// values; a test's own), so the peer names the context's members rather than holding them.
struct Peer {
    std::string_view name;                               // in the send, error and warning lines
    std::string core::Context::*root;                    // its root URL, ending in "/"
    std::chrono::milliseconds core::Periods::*deadline;  // the whole exchange, body included
    Connection connection;
    BodyCode body_code;
};

inline constexpr Peer kConfigServer{"Orvane Config Server", &core::Context::config_root,
                                    &core::Periods::relay_deadline_config, Connection::Default, BodyCode::Ignored};
inline constexpr Peer kEngineServer{"Orvane Engine Server", &core::Context::engine_root,
                                    &core::Periods::relay_deadline_engine, Connection::Default, BodyCode::Ignored};
inline constexpr Peer kRestServer{"Orvane Rest Server", &core::Context::rest_root, &core::Periods::relay_deadline_rest,
                                  Connection::Close, BodyCode::Checked};

// The peer's root URL in `ctx`, "" when none is known.
const std::string& root_of(const Peer& peer, const core::Context& ctx);

// ---- one call -------------------------------------------------------------------------------

enum class OkBody : std::uint8_t {
    Read,     // a 200's body is read
    Skipped,  // a 200 is returned once its head is in (actions that only need the status)
    Open,     // a 200 is returned once its head is in, its body left open to pass_list()
};

enum class SendLine : std::uint8_t {
    WithVerb,     // "send request to <peer> : <verb> <url>"
    WithoutVerb,  // "send request to <peer> : <url>"
};

struct Call {
    net::Method method = net::GET;
    std::string url;                                  // whole, already encoded
    std::optional<std::string> body = std::nullopt;  // JSON text; the content type goes out without one too
    std::string_view log_target = "zeri";
    OkBody ok_body = OkBody::Read;
    // The lines of calls to the engine, as they have always been written.
    std::string_view warn_peer = {};  // name in the non-200 line, when it differs
    SendLine send_line = SendLine::WithVerb;
    std::string info_after_send = {};       // a second information line right after the send line
    std::optional<Connection> connection = std::nullopt;  // the peer's when unset
    // OkBody::Open: whether our own client has gone (Request::client_left); the peer's connection
    // is closed once it has, however little the peer sends meanwhile.
    std::function<bool()> client_left = {};
};

// Fresh client; "Content-type" "application/json" on every verb; the peer's deadline in `ctx` and
// its connection header. The send line, the no-answer error line and the non-200 warning line are
// written by the client under the call's target. Build `c` as a named local and move it in
// (g++ 12 destroys some temporaries of a co_await expression twice).
net::Task<Answer> send(const Peer& peer, const core::Context& ctx, Call c);

// ---- URLs -----------------------------------------------------------------------------------

// One path parameter of the request as a URL segment: decoded, then encoded whole. Nullopt when
// the decoded value is "." or ".." (it would climb the peer's path).
std::optional<std::string> segment(const net::Request& req, std::string_view param);
// A path template ("v1/apps/{app_name}/status") with every "{name}" replaced by segment(); the
// 400 "invalid request!" reply when one is refused.
std::expected<std::string, net::Response> fill(std::string_view tmpl, const net::Request& req);
// Appends "?key=value" (or "&key=value" after the first), the value percent-encoded.
void add_query(std::string& path, std::string_view key, std::string_view value);
// A query value read under the rule of the framework's reader: nullopt when absent, the 400
// refusal when the key is given twice.
std::expected<std::optional<std::string>, net::Response> query_value(const net::Request& req, std::string_view key);

// ---- outcomes -------------------------------------------------------------------------------

// Which statuses pass, with which texts; a status whose text is empty is a failure.
struct Texts {
    std::string_view ok = {};         // Action rows: the 200 message
    std::string_view not_json = {};   // parsing rows: a 200 whose body is not one JSON value
    std::string_view failed = {};     // every other status; a 200 whose body reports a failure code
    std::string_view not_found = {};  // 404 kept as 404 with this text
    std::string_view conflict = {};   // the same for 409
    std::string_view invalid = {};    // the same for 400
};

// What a 200 becomes.
enum class Kind : std::uint8_t {
    Action,  // SimpleMessage with `ok`; the body is not parsed
    Data,    // {"code":200,"data": the body's `data`}
    List,    // {"code":200,"list": the body's `list`}
    Whole,   // the parsed body itself
    Own,     // the row's `shape` makes the reply from the parsed body
};

// The peer's own refusal of a 400 or 409.
enum class PeerWords : std::uint8_t {
    Dropped,  // the status goes through the texts like any other
    Passed,   // a SimpleMessage body reaches the caller as it came, with its status
};

// A 200 whose body is not JSON, on a parsing row.
enum class NotJson : std::uint8_t {
    Failed,  // HTTP 500 with `not_json`
    InCode,  // HTTP 200 with code 500 and `not_json`
};

enum class Cache : std::uint8_t {
    Default,
    NoStore,  // every reply gets "Cache-Control: no-store" (settings hold addresses and secrets)
};

// No answer: 500 "network exception"; 404 / 409 / 400 kept where the texts have one; any other
// status but 200: 500 `failed`. Nullopt for a 200.
std::optional<net::Response> refusal(const Answer& answer, const Texts& texts);
// The parsed body of a 200, or the reply: refusal(), 500 `not_json`, and for a peer whose 200
// carries a code, 500 `failed` when the body's own `code` is a number other than 200.
std::expected<boost::json::value, net::Response> read_json(const Answer& answer, const Texts& texts,
                                                           BodyCode body_code = BodyCode::Ignored);
// The member `key` of a value, null when it is no object or lacks it.
boost::json::value member(const boost::json::value& v, std::string_view key);
// The peer's SimpleMessage of a refused 400 or 409 as it came; nullopt for any other outcome.
std::optional<net::Response> peer_words(const Answer& answer);

// ---- request shaping ------------------------------------------------------------------------

enum class QueryRule : std::uint8_t {
    Required,  // absent: 400 "the query parameter <key> is missing"; sent as given, empty too
    Always,    // sent; empty when absent
    NonEmpty,  // sent when given and not empty
    Flag,      // exactly "true" or "false" (else the framework's 400); sent when given
    Local,     // read by the row's shape (page numbers), never sent
};

struct QueryKey {
    std::string_view name;
    QueryRule rule;
    std::string_view fallback = {};  // Always: the value sent when the key is absent
};

enum class Body : std::uint8_t {
    None,     // nothing is read or sent
    Checked,  // the caller's body: text, one JSON value (else 400 `invalid_body`), `check`, compact
    Fixed,    // `fixed_body` is sent
    Rebuilt,  // the caller's body, parsed as for Checked; `rebuild` makes what is sent
};

// A body check: the 400 text of the first failing rule, nullopt when the body passes.
using BodyCheck = std::optional<std::string_view> (*)(const boost::json::value& body);
// The body to send made from the caller's, or the 400 text. Reads the request for path values.
using Rebuild = std::expected<boost::json::value, std::string_view> (*)(const boost::json::value& body,
                                                                        const net::Request& req);
// Reply of a Kind::Own row from the parsed 200 body (already free of failure codes).
using Shape = net::Response (*)(boost::json::value body, const net::Request& req, const Texts& texts);
// A refusal of the row's own before anything is read or sent (a query value out of its words).
using Precheck = std::optional<net::Response> (*)(const net::Request& req);

// ---- the row --------------------------------------------------------------------------------

struct Row {
    net::Method method = net::GET;
    std::string_view pattern = {};      // our route; "{name}" is one segment
    std::string_view path = {};         // the peer's path template; empty: the pattern without its "/"
    // outcome
    Kind kind = Kind::Action;
    OkBody ok_body = OkBody::Read;      // Action rows only
    Texts texts = {};
    std::string_view log_target = "zeri::ws";
    // request
    Body body = Body::None;
    BodyCheck check = nullptr;
    std::string_view fixed_body = {};
    std::span<const QueryKey> query = {};                   // in the order sent
    std::span<const std::string_view> required_order = {};  // check order when it differs
    Shape shape = nullptr;
    Precheck precheck = nullptr;
    Cache cache = Cache::Default;
    std::string_view not_json_log = {};  // logs a 200 body that is not JSON at error level: this + why
    std::string_view invalid_body = {};  // Checked / Rebuilt: the 400 text of a body that is not JSON
    Rebuild rebuild = nullptr;           // Body::Rebuilt
    PeerWords peer_words = PeerWords::Dropped;
    NotJson not_json = NotJson::Failed;
    std::optional<Connection> connection = std::nullopt;  // the peer's when unset
};

// The reply for the peer's outcome by the row's outcome table (`req` for Kind::Own only).
net::Response reply(const Peer& peer, const Row& row, const Answer& answer, const net::Request* req = nullptr);

// Runs one row for one request against the peer's root in the request's context (a test's
// context names its own peer).
net::Task<net::Response> run(const Peer& peer, const Row& row, net::Request& req);
// The router entry of a row; the row must outlive the router (rows live in static tables).
net::Route entry(const Peer& peer, const Row& row);
std::vector<net::Route> entries(const Peer& peer, std::span<const Row> rows);

// ---- long answers ---------------------------------------------------------------------------

// The reply of a list relay (as Kind::List makes it) for an answer asked with OkBody::Open: a 200
// body of up to a megabyte is read whole and answered as reply() would, but for a key given
// twice (500 `failed`). A longer one (a busy day's events) is passed on while it arrives, its
// `list` printed as it comes by json::CompactStream, never held whole; the peer's deadline then
// bounds its silence between reads instead of the whole exchange. Within the first megabyte a
// key given twice is refused with 500 `failed` and other text with 500 `not_json`; a body that
// turns out no JSON (or repeats a key) once part of the reply is out cuts it off, with a warning.
net::Task<net::Response> pass_list(const Peer& peer, Answer answer, const Texts& texts, std::string_view log_target);

}  // namespace zeri::relay
