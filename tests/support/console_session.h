// A logged-in console for the tests: the session key the server is given and the cookie a login
// would leave, sealed by the test itself.
#pragma once
#include <boost/json.hpp>
#include <filesystem>
#include <string>

namespace zeri::test {

// 64 bytes in hex, for `web_server`/`session_key` of conf/server.json.
inline constexpr const char* kConsoleSessionKey =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
    "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f";

// Puts kConsoleSessionKey into a server.json document.
void set_console_session_key(boost::json::object& server);
// The value of the cookie "id" of a session whose `user` is "admin".
std::string console_session_cookie();
// A whole file's bytes in one read ("" when it can not be opened).
std::string read_whole_file(const std::filesystem::path& path);

}  // namespace zeri::test
