// The signed link of a video-on-demand file and the user's authorisation callback.
#pragma once
#include <chrono>
#include <string>
#include <string_view>

#include "net/http.h"

namespace zeri::hls {

// Whether the query's `dararSecurityToken` is the lower-case hexadecimal MD5 of shared key, app,
// relative path and the lower-cased `dararExpiredTime`, and the expiry (hexadecimal Unix seconds)
// is not past. Refuses an empty shared key, a missing or empty token or expiry and an expiry that
// does not read as a number. Never logs the key or the token.
bool check_token(std::string_view app, std::string_view relative_path, std::string_view shared_key,
                 std::string_view query, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The longest the callback may take.
inline constexpr std::chrono::milliseconds kCallbackDeadline{3000};

// POSTs {"url": request text, "ip": client address} to `callback_url`. Only a 2xx answer within
// the deadline admits; a refusal is logged here.
net::Task<bool> ask_callback(std::string callback_url, std::string request_text, std::string client_ip);

}  // namespace zeri::hls
