// Login, user name and logout of the console. The login is plain (a name and a password in a JSON
// body, checked against conf/admin.password) or HTTP Digest, as the console's `auth` setting says.
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "net/http.h"

namespace zeri::ws::admin {

// POST /user/auth
net::Task<net::Response> login(net::Request& req);
// GET /user: {"code":200,"user_name":...}, the empty name without a login.
net::Task<net::Response> get_user_name(net::Request& req);
// GET /logout: every session key gone, 302 to "/".
net::Task<net::Response> logout(net::Request& req);

// True when the console's method, upper-cased, is "DIGEST".
bool is_digest_method(std::string_view method);

// How a login attempt ended, for the throttle and the log.
enum class LoginOutcome { Success, Failure, NotAnAttempt };

struct LoginResult {
    net::Response reply;
    LoginOutcome outcome = LoginOutcome::NotAnAttempt;
    std::string name;  // the name tried, when there was one
};

// The plain login with the session and the body text.
LoginResult go_clear_auth(net::Session& session, std::string_view body);
// The Digest login with the request's Authorization header and the session; the header's uri must
// be the request's target.
LoginResult go_digest_auth(const net::Request& req, net::Session& session);

// Whether `response` is the right answer for the user's password in the user file; the error
// "read password file fail" when the file cannot be read.
std::expected<bool, std::string> is_auth_ok(std::string_view realm, std::string_view username, std::string_view nonce,
                                            std::string_view uri, std::string_view nc, std::string_view cnonce,
                                            std::string_view qop, std::string_view response);

}  // namespace zeri::ws::admin
