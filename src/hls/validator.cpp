/*
 * Checks a signed link by rebuilding its MD5 token from the shared key, app, path and expiry, and
 * only then reading the expiry as a time. With the token compared first, the expiry warnings arise
 * only for links whose token matched.
 */
#include "hls/validator.h"

#include "hls/masks.h"
#include "logger/log.h"
#include "util/ascii.h"
#include "util/md5.h"
#include "util/token.h"
#include "util/text.h"

namespace zeri::hls {
// Defines kLogTarget, here "zeri::hls::validator", which the ZLOG macros below need in scope.
ZLOG_FILE_TARGET()

bool check_token(std::string_view app, std::string_view relative_path, std::string_view shared_key,
                 std::string_view query, std::chrono::system_clock::time_point now) {
    static constexpr std::string_view kExpiry = "dararExpiredTime=";
    static constexpr std::string_view kToken = "dararSecurityToken=";
    std::string_view expiry;
    std::string_view token;
    for (auto piece : util::split(query, '&')) {
        if (piece.starts_with(kExpiry)) {
            while (piece.starts_with(kExpiry)) piece.remove_prefix(kExpiry.size());
            // A repeated parameter overwrites the earlier one, so the last counts.
            expiry = piece;
        } else if (piece.starts_with(kToken)) {
            while (piece.starts_with(kToken)) piece.remove_prefix(kToken.size());
            token = piece;
        }
    }
    if (token.empty() || expiry.empty()) return false;
    // Without a key anyone could compute the token.
    if (shared_key.empty()) {
        ZLOG_ERROR("token protection of the application : {} has no shared key, refuse the request", app);
        return false;
    }
    std::string origin;
    origin.reserve(shared_key.size() + app.size() + relative_path.size() + expiry.size());
    // Only the expiry is lower-cased: key "k", app "a", path "p" and expiry "65A0" are hashed as
    // "kap65a0".
    origin.append(shared_key).append(app).append(relative_path).append(util::lower(expiry));
    const std::string expected = util::md5_hex(origin);
    if (expected.empty() || !util::same_secret(token, expected)) return false;
    const auto expires = util::parse_expiry(expiry);
    if (!expires) {
        // masked() works only behind a "?", so one is put in front and cut off again.
        ZLOG_WARN("token expiry is not a hexadecimal time : {}", masked("?" + std::string(query)).substr(1));
        return false;
    }
    const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // The expiry second itself still passes: "3e8" is 1000, accepted at 1000 and refused at 1001.
    if (seconds > *expires) {
        // The difference of two int64 may not fit; it is only logged.
        const auto excess = static_cast<std::uint64_t>(seconds) - static_cast<std::uint64_t>(*expires);
        ZLOG_WARN("token is expired, exccess time {} , {}", excess, masked("?" + std::string(query)).substr(1));
        return false;
    }
    return true;
}

}  // namespace zeri::hls
