// The signed link of a video-on-demand file.
#pragma once
#include <chrono>
#include <string>
#include <string_view>


namespace zeri::hls {

// Whether the query's `dararSecurityToken` is the lower-case hexadecimal MD5 of shared key, app,
// relative path and the lower-cased `dararExpiredTime`, and the expiry (hexadecimal Unix seconds)
// is not past. Refuses an empty shared key, a missing or empty token or expiry and an expiry that
// does not read as a number. Never logs the key or the token.
bool check_token(std::string_view app, std::string_view relative_path, std::string_view shared_key,
                 std::string_view query, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace zeri::hls
