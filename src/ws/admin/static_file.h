// The console's entry pages and its interface texts, read from disk on every request.
#pragma once
#include <optional>
#include <string>

#include "net/http.h"

namespace zeri::ws::admin {

// Query of GET /: the language the browser chose, kept in the session for the texts.
struct MainInfo {
    std::optional<std::string> language;
};

// GET /: the login page, plain or Digest as the console's method says.
net::Task<net::Response> index(net::Request& req);
// GET /main: the main page for a logged-in browser, else 302 to "/".
net::Task<net::Response> main_page(net::Request& req);
// GET /resources/text: {"code":200,"resource":<the texts of the chosen language as stored>}.
net::Task<net::Response> resources(net::Request& req);

// A page as the console sends it: the text as read, labelled HTML, not to be sniffed as anything else.
net::Response reply_page(std::string body);

}  // namespace zeri::ws::admin
