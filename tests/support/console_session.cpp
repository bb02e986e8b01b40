/*
 * Gives a test server its session key and seals a cookie with that same key, so the two match
 * without a login, and reads files whole.
 */
#include "support/console_session.h"

#include <fstream>

#include "net/session_seal.h"

namespace zeri::test {

void set_console_session_key(boost::json::object& server) {
    server["web_server"].as_object()["session_key"] = kConsoleSessionKey;
}

std::string console_session_cookie() {
    return net::seal_session({{"user", "admin"}}, *net::session_key_from_hex(kConsoleSessionKey));
}

std::string read_whole_file(const std::filesystem::path& path) {
    // Opening at the end makes tellg() the file's size; seekg(0) then goes back for the read.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::string out(in ? static_cast<std::size_t>(in.tellg()) : 0, '\0');
    in.seekg(0);
    in.read(out.data(), static_cast<std::streamsize>(out.size()));
    return out;
}

}  // namespace zeri::test
