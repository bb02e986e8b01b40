/*
 * Serves the console's login, user name and logout requests around the session key "user", which a
 * successful login sets. login asks the throttle for an admission, runs the plain or the Digest
 * check, and reports the outcome to that admission. A Digest login takes two requests: the first
 * is answered with a challenge whose parts stay in the session, and the second must repeat them
 * with the right response. The check functions only return an outcome; logging and throttling are
 * left to login.
 */
#include "ws/admin/user.h"

#include "common/access.h"
#include "core/json.h"
#include "logger/log.h"
#include "net/extract.h"
#include "util/printable.h"
#include "util/text.h"
#include "util/token.h"
#include "ws/admin/digest.h"
#include "ws/admin/throttle.h"
#include "ws/admin/user_file.h"

namespace zeri::ws::admin {
ZLOG_FILE_TARGET()

namespace {

// The names under which digest_challenge_reply stores a challenge; a successful Digest login
// removes them, so both places must use the same names.
constexpr std::string_view kDigestChallengeKeys[] = {"realm", "nonce", "qop", "opaque"};

// The default outcome leaves the throttle's failure count alone, so a caller that has really
// tested a password must pass Success or Failure itself.
LoginResult user_login_reply(unsigned code, std::string_view message, LoginOutcome outcome = LoginOutcome::NotAnAttempt,
                        std::string name = {}) {
    return {net::reply_message(code, message), outcome, std::move(name)};
}

// A new challenge, kept in the session only; 401 with an empty body.
net::Response digest_challenge_reply(net::Session& session) {
    DigestChallenge c = make_www_authenticate();
    session.insert("realm", c.realm);
    session.insert("nonce", c.nonce);
    session.insert("qop", c.qop);
    session.insert("opaque", c.opaque);
    net::Response r = net::reply_empty(401);
    r.headers.set("WWW-Authenticate", std::move(c.header));
    return r;
}

// A name as the log shows it: a long one would flood the log.
std::string loggable_login_name(std::string_view name) {
    return util::printable_text(name.substr(0, 64)) + (name.size() > 64 ? "..." : "");
}

}  // namespace

bool is_digest_method(std::string_view method) { return util::UpperCased(method).is("DIGEST"); }

LoginResult go_clear_auth(net::Session& session, std::string_view body) {
    auto doc = json::parse(body);
    if (!doc) return user_login_reply(400, "invalid request!");
    const auto* obj = doc->if_object();
    // A JSON value that is no object, such as [1], leaves name null and gets the 400 below; past
    // that test obj is set, which the pwd lookup relies on.
    const auto* name = obj ? obj->if_contains("login_name") : nullptr;
    if (!name || !name->is_string()) return user_login_reply(400, "invalid request, the login name is missing!");
    const auto* pwd = obj->if_contains("pwd");
    if (!pwd || !pwd->is_string()) return user_login_reply(400, "invalid request,the password is missing!");

    const std::string login_name(name->get_string());
    auto text = read_user_file();
    // An unreadable user file counts as no attempt, so a fault on the server does not slow the
    // address down.
    if (!text) return user_login_reply(500, "user login fail,internal error!");
    if (!plain_login_matches(*text, login_name, pwd->get_string()))
        return user_login_reply(401, "user login fail!", LoginOutcome::Failure, login_name);
    session.insert("user", login_name);
    return user_login_reply(200, "user login success!", LoginOutcome::Success, login_name);
}

std::expected<bool, std::string> is_auth_ok(std::string_view realm, std::string_view username, std::string_view nonce,
                                            std::string_view uri, std::string_view nc, std::string_view cnonce,
                                            std::string_view qop, std::string_view response) {
    auto text = read_user_file();
    if (!text) return std::unexpected(std::string("read password file fail"));
    auto password = digest_password(*text, username);
    if (!password) return false;
    return util::same_secret(response, digest_response(username, realm, *password, nonce, uri, nc, cnonce, qop));
}

LoginResult go_digest_auth(const net::Request& req, net::Session& session) {
    auto header = req.headers.get("authorization");
    // A request without the header is only asking for a challenge and is not counted; a header
    // that cannot be parsed is counted as a failure, without a name.
    if (!header) return {digest_challenge_reply(session), LoginOutcome::NotAnAttempt, {}};
    auto auth = parse_authorization(*header);
    if (!auth) return {digest_challenge_reply(session), LoginOutcome::Failure, {}};
    auto fail = [&] { return LoginResult{digest_challenge_reply(session), LoginOutcome::Failure, auth->username}; };

    // A key missing from the session is a mismatch, so an answer from a session that holds no
    // challenge fails here.
    auto same_as_session = [&](std::string_view key, std::string_view value) {
        auto kept = session.get(key);
        return kept && util::same_secret(*kept, value);
    };
    if (!same_as_session("realm", auth->realm) || !same_as_session("nonce", auth->nonce) ||
        !same_as_session("opaque", auth->opaque))
        return fail();
    auto qop = session.get("qop");
    if (!qop) return fail();
    // An answer holds for the request it names: its uri is this request's target as received.
    if (auth->uri != req.target) return fail();
    // Made by us, not too old, not answered before; a well-formed nonce count.
    const std::uint64_t now = digest_clock_ms();
    // These checks need no file, so they run before is_auth_ok reads the user file. The count is
    // tested for its form only; its value is not used.
    if (!parse_nonce_count(auth->nc) || !nonce_book().valid(auth->nonce, now)) return fail();
    auto ok = is_auth_ok(auth->realm, auth->username, auth->nonce, auth->uri, auth->nc, auth->cnonce, *qop,
                         auth->response);
    // ok only tells that the user file was read, *ok whether the response matched; *ok may not be
    // read while ok holds an error.
    if (!ok || !*ok) return fail();
    // Only a right answer is remembered; the same header again is a replay.
    if (!nonce_book().spend(auth->nonce, now)) return fail();

    for (auto key : kDigestChallengeKeys) session.remove(key);
    session.insert("user", auth->username);
    return {net::reply_message(200, "user login success!"), LoginOutcome::Success, auth->username};
}

net::Task<net::Response> login(net::Request& req) {
    auto body = net::text_body(req);
    if (!body) co_return std::move(body.error());
    if (!req.session) co_return net::reply_message(500, "user login fail,internal error!");

    const bool digest = is_digest_method(req.context->web_auth_method);
    const std::string addr(common::client_addr_text(req));
    // An address being slowed down gets the answer of a wrong password without a look at what it
    // sent, so guesses sent side by side gain nothing and hold no worker.
    auto admission = login_throttle().admit(addr, LoginThrottle::Clock::now());
    // A refused attempt adds no failure, so retrying too early does not lengthen the delay.
    if (!admission)
        co_return digest ? digest_challenge_reply(*req.session) : net::reply_message(401, "user login fail!");

    LoginResult result = digest ? go_digest_auth(req, *req.session) : go_clear_auth(*req.session, *body);
    switch (result.outcome) {
        case LoginOutcome::Success: admission->succeeded(); break;
        case LoginOutcome::Failure:
            admission->failed(LoginThrottle::Clock::now());
            ZLOG_WARN("user login fail : name {} from {}", loggable_login_name(result.name), addr);
            break;
        // The throttle is told nothing here: the admission's destructor gives its place back
        // without adding or clearing a failure.
        case LoginOutcome::NotAnAttempt: break;
    }
    co_return std::move(result.reply);
}

net::Task<net::Response> get_user_name(net::Request& req) {
    boost::json::object out;
    out["code"] = 200;
    out["user_name"] = req.session ? req.session->get("user").value_or("") : std::string();
    co_return net::reply_json(200, out);
}

net::Task<net::Response> logout(net::Request& req) {
    // Clearing takes the chosen language and any pending Digest challenge along with the user.
    // Without a session the redirect is sent all the same.
    if (req.session) req.session->clear();
    net::Response r = net::reply_empty(302);
    r.headers.set("Location", "/");
    co_return r;
}

}  // namespace zeri::ws::admin
