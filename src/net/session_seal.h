// Sealing of the console session cookie: AES-256-GCM with a 64-byte session key.
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zeri::net {

using SessionKey = std::array<std::uint8_t, 64>;

// Parses 128 hex digits; nullopt when malformed.
std::optional<SessionKey> session_key_from_hex(std::string_view hex);
SessionKey random_session_key();

// The process-wide key used by the console's session layer (set once at start-up).
void set_session_key(const SessionKey& key);
const SessionKey& session_key();

// The session state as a JSON object of texts with the time it was sealed, encrypted and
// authenticated, in a cookie-safe text (base64url without padding). open() gives nullopt for
// anything altered, truncated or sealed with another key.
std::string seal_session(const std::map<std::string, std::string>& entries, const SessionKey& key,
                         std::chrono::system_clock::time_point issued = std::chrono::system_clock::now());
std::optional<std::map<std::string, std::string>> open_session(std::string_view cookie_value, const SessionKey& key);

struct OpenedSession {
    std::map<std::string, std::string> entries;
    std::chrono::system_clock::time_point issued;  // whole seconds
};
// The same, with the time the session was sealed, so its age can be checked.
std::optional<OpenedSession> open_session_dated(std::string_view cookie_value, const SessionKey& key);

}  // namespace zeri::net
