/*
 * Decides whether a stream request may go on, giving a 401 reply to refuse it or an empty optional
 * to let it through. settings_of turns a document section into a Settings value; admit then runs
 * check, which tests the address lists and next the token, and asks the backend through
 * ask_backend and callback only if check passed and a callback URL is set. Nothing is stored
 * between requests: settings, requester and texts come in by reference and must stay alive until
 * admit has finished.
 */
#include "cs/server/security_protect.h"

#include "core/json.h"
#include "core/values.h"
#include "logger/log.h"
#include "net/client.h"
#include "util/check_ip.h"
#include "util/md5.h"
#include "util/printable.h"
#include "util/token.h"
#include "util/text.h"

ZLOG_FILE_TARGET()

namespace zeri::cs::server {

namespace {
// Returns a view into args, without a copy, so the result is valid only while args lives
// unchanged. Args that are no object, a missing key and a value that is not a string all give
// nullopt.
std::optional<std::string_view> text_member(const boost::json::value& args, std::string_view key) {
    const auto* obj = args.if_object();
    if (!obj) return std::nullopt;
    const auto* v = obj->if_contains(key);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string_view(v->get_string());
}

// Shifts A to Z by hand, so the locale plays no part and other bytes stay as they are. The length
// is unchanged, which keeps the size reserved in check_token exact. For example, 6F becomes 6f.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}
}  // namespace

bool check_token(std::string_view app, std::string_view stream, std::string_view shared_key,
                 const boost::json::value& args, std::string_view client_ip,
                 std::chrono::system_clock::time_point now) {
    const auto token_member = text_member(args, "dararSecurityToken");
    if (!token_member) return false;
    const std::string_view token = *token_member;
    const std::string_view expiry = text_member(args, "dararExpiredTime").value_or(std::string_view());
    if (token.empty() || expiry.empty()) return false;

    // Only an expiry that reads as a number is hashed, so lower-casing ASCII is the whole mapping.
    const auto expires = parse_expiry(expiry);
    std::string origin;
    origin.reserve(shared_key.size() + app.size() + stream.size() + expiry.size());
    // With key k1, app live, stream cam1 and expiry 6F the hashed text is k1livecam16f. Whoever
    // issues tokens must join the parts in this order and lower-case the expiry too.
    origin.append(shared_key).append(app).append(stream).append(ascii_lower(expiry));
    const std::string expected = util::md5_hex(origin);
    // Constant time over the digest's length; a token of another length never matches.
    const bool same = !expected.empty() && util::same_secret(token, expected);
    if (!same) {
        ZLOG_WARN("token no match! app = {} , stream = {} , darar_expired_time = {} , darar_security_token = {} , "
                  "remote ip = {}",
                  util::printable(app), util::printable(stream), util::printable(expiry), util::printable(token),
                  client_ip);
        return false;
    }
    // An unreadable expiry is judged only here, after the digest matched, and must return before
    // expires is dereferenced below.
    if (!expires) {
        ZLOG_WARN("token expiry is not a hexadecimal time! app = {} , stream = {} , darar_expired_time = {} , "
                  "remote ip = {}",
                  util::printable(app), util::printable(stream), util::printable(expiry), client_ip);
        return false;
    }
    const std::int64_t seconds =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // The cast above drops fractions and the test is strict, so the expiry second itself still
    // counts: with an expiry of 1000, a clock at 1000.9 passes and one at 1001 is refused with an
    // excess of 1.
    if (seconds > *expires) {
        // The difference of two int64 may not fit; it is only logged.
        const auto excess = static_cast<std::uint64_t>(seconds) - static_cast<std::uint64_t>(*expires);
        ZLOG_WARN("token is expired, darar_expired_time = {} , exccess time {} , app = {} , stream = {} , "
                  "remote ip = {}",
                  util::printable(expiry), excess, util::printable(app), util::printable(stream), client_ip);
        return false;
    }
    return true;
}

// The query's members go in first and the three names are set last, so these win over a query that
// brings its own. {"appName":"x","k":"1"} for app live gives appName live, then k, streamName and
// clientIp.
boost::json::object callback_body(boost::json::value args, std::string_view app, std::string_view stream,
                                  std::string_view client_ip) {
    boost::json::object body;
    if (auto* obj = args.if_object()) body = std::move(*obj);
    // operator[] keeps an existing member in place and appends a new one.
    body["appName"] = app;
    body["streamName"] = stream;
    body["clientIp"] = client_ip;
    return body;
}

// The texts and args are taken by value, so the coroutine owns them across the wait for the
// answer.
net::Task<CallbackOutcome> callback(std::string url, std::string app, std::string stream, std::string client_ip,
                                    boost::json::value args) {
    net::ClientRequest req;
    req.method = net::POST;
    req.url = std::move(url);
    // Serialised by the JSON printer: whatever the publisher put in its query stays data.
    req.json_body = json::compact(callback_body(std::move(args), app, stream, client_ip));
    req.deadline = kCallbackDeadline;
    req.quiet = true;  // the callers word a refusal; nothing else of the exchange is logged
    req.body_limit = 1024 * 1024;  // the answer's body is not used
    auto res = co_await net::send(std::move(req));
    // Status 0 marks the lack of an answer; ask_backend picks its warning by it.
    if (!res) co_return CallbackOutcome{.allowed = false, .status = 0, .error = std::move(res.error())};
    co_return CallbackOutcome{.allowed = res->status >= 200 && res->status < 300, .status = res->status, .error = {}};
}

Settings settings_of(const boost::json::value& doc, std::string_view section) {
    using core::text_at;
    Settings s;
    s.white = util::prepare_list(text_at(doc, {section, "security", "white_ip_list"}).value_or(""));
    s.black = util::prepare_list(text_at(doc, {section, "security", "black_ip_list"}).value_or(""));
    s.token_protect = core::bool_at(doc, {section, "security", "token_protect"}) == true;
    s.shared_key = text_at(doc, {section, "security", "shared_key"});
    s.callback_url = text_at(doc, {section, "security", "callback_url"}).value_or("");
    return s;
}

std::optional<net::Response> check(const Settings& settings, const Requester& who, const GuardTexts& texts) {
    const auto target = texts.log_target;
    if (!util::check_ip(settings.white, settings.black, who.remote_ip)) {
        ZLOG_AT(logger::Level::WARN, target, "remote ip address was blocked : {}", who.remote_ip);
        return net::reply_message(401, "remote ip address was blocked!");
    }
    if (settings.token_protect) {
        const auto& key = settings.shared_key;
        // Without a key anyone could compute the token: a protected application admits no one.
        if (!key || key->empty()) {
            ZLOG_AT(logger::Level::ERROR, target,
                    "token protection of the application : {} has no shared key, refuse the {} of the stream : {} , "
                    "remote ip = {}",
                    util::printable(who.app), texts.subject, util::printable(who.stream), who.remote_ip);
            return net::reply_message(401, "Security Token Authentication Fail!");
        }
        // check_token logs a detailed warning for a mismatch and for a bad or past expiry, but
        // none for a missing token or expiry; the warning below follows every failure.
        if (!check_token(who.app, who.stream, *key, who.args, who.remote_ip)) {
            ZLOG_AT(logger::Level::WARN, target, fmt::runtime(texts.token_warning), who.remote_ip);
            return net::reply_message(401, "Security Token Authentication Fail!");
        }
    }
    return std::nullopt;
}

namespace {

// who and texts are read again after the backend call, so both must outlive the wait; url belongs
// to this coroutine and is moved on into callback.
net::Task<std::optional<net::Response>> ask_backend(std::string url, const Requester& who, const GuardTexts& texts) {
    const auto target = texts.log_target;
    auto outcome = co_await callback(std::move(url), std::string(who.app), std::string(who.stream),
                                     std::string(who.remote_ip), who.args);
    if (!outcome.allowed) {
        if (outcome.status == 0)
            ZLOG_AT(logger::Level::WARN, target,
                    "the user backend system gave no answer about the {} request of {} ( {} ), refuse it",
                    texts.subject, who.remote_ip, outcome.error);
        else
            ZLOG_AT(logger::Level::WARN, target, fmt::runtime(texts.rejected_warning), who.remote_ip,
                    outcome.status);
        co_return net::reply_message(401, texts.rejected);
    }
    co_return std::nullopt;
}

}  // namespace

net::Task<std::optional<net::Response>> admit(const Settings& settings, const Requester& who, const GuardTexts& texts) {
    if (auto refusal = check(settings, who, texts)) co_return refusal;
    if (settings.callback_url.empty()) co_return std::nullopt;
    // The URL is copied into ask_backend's own parameter, so settings is not read again after this
    // call starts.
    co_return co_await ask_backend(settings.callback_url, who, texts);
}

}  // namespace zeri::cs::server
