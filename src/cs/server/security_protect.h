// Stream security checks shared by the publish and playback callbacks: address lists, stream
// token, user backend callback. admit words and logs the refusals; the callers send them.
#pragma once
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"
#include "util/token.h"

namespace zeri::cs::server {

using util::parse_expiry;

// Checks `dararSecurityToken` against MD5(key + app + stream + lower-cased `dararExpiredTime`)
// and the expiry against the clock. Refuses an expiry that is not a number; never logs the key
// or the expected digest. `client_ip` only names the peer in the warnings.
bool check_token(std::string_view app, std::string_view stream, std::string_view shared_key,
                 const boost::json::value& args, std::string_view client_ip = {},
                 std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The body posted to the user's backend: the query arguments (an object; anything else is
// dropped) with `appName`, `streamName` and `clientIp` set, in that order.
boost::json::object callback_body(boost::json::value args, std::string_view app, std::string_view stream,
                                  std::string_view client_ip);

inline constexpr std::chrono::milliseconds kCallbackDeadline{3000};

struct CallbackOutcome {
    bool allowed = false;
    unsigned status = 0;  // the backend's status; 0 when there was no answer
    std::string error;    // why there was no answer
};

// POSTs callback_body(...) to `url` with a 3 s deadline for the whole exchange. Only a 2xx
// answer admits; no answer (bad URL, refused, DNS failure, time-out) refuses too. Logs nothing:
// the caller words a refusal.
net::Task<CallbackOutcome> callback(std::string url, std::string app, std::string stream, std::string client_ip,
                                    boost::json::value args);

// How one callback words its refusals.
struct GuardTexts {
    std::string_view section;           // settings below `<section>/security`: "ingest" or "playback"
    std::string_view log_target;
    std::string_view token_warning;     // {0} = client address
    std::string_view subject;           // "push" or "playback", in the warnings of the backend call
    std::string_view rejected;          // 401 text when the backend refuses
    std::string_view rejected_warning;  // {0} = client address, {1} = the backend's status
};

// What the checks read from `<section>/security` of a document. It depends on the document alone,
// so the callbacks work it out once per version and keep it with their other per-version data.
struct Settings {
    std::vector<std::string> white;          // util::prepare_list of a text `white_ip_list`, else none
    std::vector<std::string> black;          // the same of `black_ip_list`
    bool token_protect = false;              // only a boolean true protects
    std::optional<std::string> shared_key;   // absent or not text: none
    std::string callback_url;                // empty (or not text): no backend call
};
Settings settings_of(const boost::json::value& doc, std::string_view section);

// The request as the checks see it; the caller keeps the texts alive until the checks are done.
struct Requester {
    std::string_view app;
    std::string_view stream;
    std::string_view remote_ip;
    const boost::json::value& args;  // query parameters, an object in practice
};

// Address lists, then the token when protected: the checks that need no peer. A refusal is the
// 401 reply, logged; nullopt lets the request go on to the backend. An address refusal skips the
// token.
std::optional<net::Response> check(const Settings& settings, const Requester& who, const GuardTexts& texts);

// check, then the user's backend when a callback URL is set. A refusal is the 401 reply, logged;
// nullopt admits. The caller keeps `settings` (and whatever else it reads afterwards) alive
// across the wait.
net::Task<std::optional<net::Response>> admit(const Settings& settings, const Requester& who, const GuardTexts& texts);

}  // namespace zeri::cs::server
