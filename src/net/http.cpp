/*
 * Takes apart the raw request line and headers for routing and handlers, and builds the Response
 * values that handlers return. Method text and Method values translate through one table, and the
 * request target is cut into a path and a query. The reply helpers fill in a fresh Response,
 * either from a JSON value or from text already printed; one attaches a stream that fails at once
 * instead of a usable body. The relay mark is made on first use and then shared by the whole
 * process, so a request's header can be checked against it.
 */
#include "net/http.h"

#include <unistd.h>

#include <array>
#include <cctype>

#include <fmt/format.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "core/json.h"
#include "util/ascii.h"
#include "util/token.h"

namespace zeri::net {

namespace {

struct MethodName {
    Method method;
    std::string_view text;
};

// Keep the size equal to the number of rows: a spare row would be zero-filled, which pairs GET
// with empty text and makes an empty method name match it. Method::OTHER has no row, so both
// lookups reach it by falling through.
constexpr std::array<MethodName, 9> kMethods{{
    {Method::GET, "GET"},
    {Method::HEAD, "HEAD"},
    {Method::POST, "POST"},
    {Method::PUT, "PUT"},
    {Method::DELETE, "DELETE"},
    {Method::PATCH, "PATCH"},
    {Method::OPTIONS, "OPTIONS"},
    {Method::CONNECT, "CONNECT"},
    {Method::TRACE, "TRACE"},
}};

Response json_response(unsigned status, const boost::json::value& v) {
    Response r;
    r.status = status;
    r.body = json::compact(v);
    r.headers.set("content-type", "application/json");
    return r;
}

}  // namespace

void split_target(Request& req) {
    std::string_view t = req.target;
    // Absolute form ("http://host/path"): routing only looks at the path.
    if (!t.empty() && t.front() != '/') {
        std::size_t scheme = t.find("://");
        if (scheme != std::string_view::npos) {
            std::size_t slash = t.find('/', scheme + 3);
            t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
        }
    }
    std::size_t q = t.find('?');
    req.path.assign(t.substr(0, q));
    if (q == std::string_view::npos)
        req.query.clear();
    else
        req.query.assign(t.substr(q + 1));
    std::size_t hash = req.query.find('#');
    if (hash != std::string::npos) req.query.resize(hash);
}

// Methods are case-sensitive tokens: "get" is not GET.
Method method_from_text(std::string_view text) {
    for (const auto& m : kMethods)
        if (m.text == text) return m.method;
    return Method::OTHER;
}

std::string_view method_text(Method m) {
    for (const auto& e : kMethods)
        if (e.method == m) return e.text;
    return "OTHER";
}

// The view points into the stored value, so it must not be used after the list changes.
std::optional<std::string_view> Headers::get(std::string_view name) const {
    for (const auto& [k, v] : items)
        if (util::iequals(k, name)) return std::string_view(v);
    return std::nullopt;
}

void Headers::set(std::string name, std::string value) {
    // Erasing first leaves a single entry, which moves to the end of the list whatever its earlier
    // place.
    std::erase_if(items, [&](const auto& kv) { return util::iequals(kv.first, name); });
    items.emplace_back(std::move(name), std::move(value));
}

void Headers::add(std::string name, std::string value) { items.emplace_back(std::move(name), std::move(value)); }

std::optional<std::string> Session::get(std::string_view key) const {
    auto it = entries_.find(std::string(key));
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

// Every write counts as a change, even one that leaves the same state: the cookie is then
// sent again, which is what a browser expects after a login or logout.
void Session::insert(std::string key, std::string value) {
    entries_.insert_or_assign(std::move(key), std::move(value));
    changed_ = true;
}

void Session::remove(std::string_view key) {
    entries_.erase(std::string(key));
    changed_ = true;
}

void Session::clear() {
    entries_.clear();
    changed_ = true;
}

const std::string& Request::param(std::string_view name) const {
    // Static, so the reference returned for a missing name stays valid after the call.
    static const std::string kEmpty;
    auto it = params.find(name);
    return it == params.end() ? kEmpty : it->second;
}

OpenFile::~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
}

Response reply_empty(unsigned status) {
    Response r;
    r.status = status;
    return r;
}

Response reply_text(unsigned status, std::string text, std::string_view content_type) {
    Response r;
    r.status = status;
    r.body = std::move(text);
    if (!content_type.empty()) r.headers.items.emplace_back("content-type", content_type);
    return r;
}

Response reply_json(unsigned status, const boost::json::value& v) { return json_response(status, v); }

Response reply_message(unsigned code, std::string_view message) {
    boost::json::object o;
    o["code"] = code;
    o["message"] = message;
    // The envelope's code doubles as the HTTP status; a code that is no HTTP status still answers.
    unsigned status = (code >= 100 && code <= 599) ? code : 200;
    // Code 404 goes out with status 404; code 1001 goes out with status 200 and keeps 1001 in the
    // body.
    return json_response(status, o);
}

// The envelope is written around the printed value: no copy of the value into an envelope object.
Response reply_data(const boost::json::value& v) {
    std::string body = R"({"code":200,"data":)";
    json::compact_to(body, v);
    body += '}';
    return reply_text(200, std::move(body), "application/json");
}

Response reply_list(const boost::json::value& v) {
    std::string body = R"({"code":200,"list":)";
    json::compact_to(body, v);
    body += '}';
    return reply_text(200, std::move(body), "application/json");
}

namespace {
// A body that ends before its first byte.
class CutOff final : public BodyStream {
public:
    Task<bool> next(std::string& out) override {
        // False on the first call marks the body as failed, where true with an empty piece would
        // be a proper end.
        out.clear();
        co_return false;
    }
};
}  // namespace

Response reply_none() {
    Response resp = reply_text(200, {}, "application/json");
    resp.stream = std::make_shared<CutOff>();
    return resp;
}

const std::string& relay_mark() {
    // Initialised once even when threads race here; if the lambda throws, the next call tries
    // again.
    static const std::string mark = [] {
        std::array<unsigned char, 16> bytes{};
        if (RAND_bytes(bytes.data(), bytes.size()) != 1) throw std::runtime_error("no random bytes for the relay mark");
        // Two digits per byte keep leading zeros, so 0x0a gives "0a" and 16 bytes give 32
        // characters.
        return fmt::format("{:02x}", fmt::join(bytes, ""));
    }();
    return mark;
}

bool from_own_relay(const Headers& headers) {
    const auto value = headers.get(kRelayHeader);
    // Without the header the mark is not even made.
    return value && util::same_secret(*value, relay_mark());
}

}  // namespace zeri::net
