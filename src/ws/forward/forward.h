// The console's one way to the REST server. A forwarding route is a row of data (method, paths,
// checks, reply kind, texts, log target); forward() runs it: checks, URL, one call, reply.
//
// Routes whose work is more than one row can say (batches, lists reshaped from two calls) use the
// pieces on their own: fill() / add_query() for the URL, send() for the call, refusal() and
// read_json() for the outcome. Every path value and query value goes out percent-encoded, so a
// browser's "a%2Fb" stays one segment; "." and ".." are refused with 400 "invalid request!".
#pragma once
#include <boost/json.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/client.h"
#include "net/http.h"
#include "net/router.h"

namespace zeri::ws::forward {

inline constexpr std::string_view kRestServer = "Orvane Rest Server";
inline constexpr std::string_view kNetworkException = "network exception";
inline constexpr std::string_view kInvalidRequest = "invalid request!";

// ---- one call -------------------------------------------------------------------------------

using Answer = std::expected<net::ClientResponse, std::string>;

struct Call {
    net::Method method = net::GET;
    std::string path;                  // below the REST root, no leading "/", already encoded
    std::optional<std::string> body;   // compact JSON, or none
    std::string_view log_target = "zeri::ws";
    bool status_first = false;         // a 200's body is not read (actions that only need the status)
    std::string root = {};             // empty: REST_HTTP_ROOT_PATH (tests point it elsewhere)
};

// Fresh client; "Content-type" "application/json" then "Connection" "close" on every verb; 8 s for
// the whole exchange, body included (a body that breaks off is no answer). Logs "send request to
// Orvane Rest Server : <verb> <url>", the no-answer error line and the non-200 warning line under
// the call's target. Build `c` as a named local and move it in (g++ 12 coroutine temporaries).
net::Task<Answer> send(Call c);

// ---- URLs -----------------------------------------------------------------------------------

// One path parameter of the request as a URL segment: decoded, then encoded whole. Nullopt when
// the decoded value is "." or ".." (it would climb the REST server's path).
std::optional<std::string> segment(const net::Request& req, std::string_view param);
// A path template ("v1/apps/{app_name}/status") with every "{name}" replaced by segment(); the
// 400 "invalid request!" reply when one is refused.
std::expected<std::string, net::Response> fill(std::string_view tmpl, const net::Request& req);
// Appends "?key=value" (or "&key=value" after the first), the value percent-encoded.
void add_query(std::string& path, std::string_view key, std::string_view value);

// ---- outcomes -------------------------------------------------------------------------------

struct Texts {
    std::string_view ok = {};         // action routes: the 200 message
    std::string_view not_json = {};   // parsing routes: a 200 whose body is not one JSON value
    std::string_view failed = {};     // every other status; a 200 body that reports a failure code
    std::string_view not_found = {};  // a REST 404 kept as 404 with this text; empty: a failure
    std::string_view conflict = {};   // the same for 409
    std::string_view invalid = {};    // the same for 400
};

// No answer: 500 "network exception"; 404 / 409 kept where the texts have one; any other status
// but 200: 500 `failed`. Nullopt for a 200.
std::optional<net::Response> refusal(const Answer& answer, const Texts& texts);
// The parsed body of a 200, or the reply: refusal(), 500 `not_json`, and 500 `failed` for a body
// whose own `code` is a number other than 200 (the REST server reporting a failure in a 200).
std::expected<boost::json::value, net::Response> read_json(const Answer& answer, const Texts& texts);
// The member `key` of a value, null when it is no object or lacks it.
boost::json::value member(const boost::json::value& v, std::string_view key);

// ---- route rows -----------------------------------------------------------------------------

enum class Kind : std::uint8_t {
    Action,  // 200: SimpleMessage with `ok`; the body is not parsed
    Data,    // 200: {"code":200,"data": the body's `data`}
    List,    // 200: {"code":200,"list": the body's `list`}
    Whole,   // 200: the parsed body itself
    Own,     // 200: the row's `shape` makes the reply from the parsed body
};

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

// A body check: the 400 text of the first failing rule, nullopt when the body passes.
using BodyCheck = std::optional<std::string_view> (*)(const boost::json::value& body);
// Reply of a Kind::Own row from the parsed 200 body (already free of failure codes).
using Shape = net::Response (*)(boost::json::value body, const net::Request& req, const Texts& texts);
// A refusal of the row's own before anything is read or sent (a query value out of its words).
using Precheck = std::optional<net::Response> (*)(const net::Request& req);

enum class Body : std::uint8_t {
    None,     // nothing is read or sent
    Checked,  // the browser's body: text, one JSON value (else 400 "invalid request!"), `check`, compact
    Fixed,    // `fixed_body` is sent
    Rebuilt,  // the browser's body, parsed as for Checked; `rebuild` makes what is sent
};

// The body to send made from the browser's, or the 400 text. Reads the request for path values.
using Rebuild = std::expected<boost::json::value, std::string_view> (*)(const boost::json::value& body,
                                                                        const net::Request& req);

struct Route {
    net::Method method = net::GET;
    std::string_view pattern;           // console path; "{name}" is one segment
    std::string_view rest = {};         // REST path template; empty: the pattern without its "/"
    Kind kind = Kind::Action;
    bool status_first = false;          // Action rows only: a 200's body is never read
    Texts texts = {};
    std::string_view log_target = "zeri::ws";
    Body body = Body::None;
    BodyCheck check = nullptr;
    std::string_view fixed_body = {};
    std::span<const QueryKey> query = {};          // in the order sent
    std::span<const std::string_view> required_order = {};  // check order when it differs
    Shape shape = nullptr;
    Precheck precheck = nullptr;
    bool no_store = false;              // every reply gets "Cache-Control: no-store" (settings)
    std::string_view not_json_log = {};  // logs a 200 body that is not JSON at error level: this + why
    std::string_view invalid_body = {};  // Checked / Rebuilt: the 400 text of a body that is not JSON
    Rebuild rebuild = nullptr;           // Body::Rebuilt
    bool pass_on = false;      // a REST 400 or 409 whose body is a SimpleMessage reaches the browser as it came
    bool not_json_ok = false;  // a 200 body that is not JSON answers HTTP 200 with code 500 and `not_json`
};

// The two shapes every setting route has: a read relays `data`, a save checks its body and
// answers a text; both carry "Cache-Control: no-store".
Route setting_read(std::string_view pattern, std::string_view log_target, Texts texts);
Route setting_save(std::string_view pattern, std::string_view log_target, Texts texts, BodyCheck check);

// Runs one row for one request against REST_HTTP_ROOT_PATH.
net::Task<net::Response> forward(const Route& route, net::Request& req);
// The same against another root ("http://host:port/"), for tests.
net::Task<net::Response> forward_to(const Route& route, net::Request& req, std::string root);
// The router entry of a row; the row must outlive the router (rows live in static tables).
net::Route entry(const Route& route);
std::vector<net::Route> entries(std::span<const Route> rows);

// A query value read under the rule of the framework's reader: nullopt when absent, the 400
// refusal when the key is given twice.
std::expected<std::optional<std::string>, net::Response> query_value(const net::Request& req, std::string_view key);

}  // namespace zeri::ws::forward
