// An application like the servers' for the request targets: the session layer, a middleware,
// routes that read every kind of input a handler declares (JSON, records, queries, text, forms),
// static files below a scratch root, and routes that make replies of every shape. Replies are
// checked on their way out.
#pragma once
#include "net/app.h"
#include "net/http.h"

namespace zeri::fuzz {

// Made once per process; the session key is fixed so that seeds can carry a valid cookie.
const net::App& fuzz_app();

// The session key of fuzz_app() (128 hex digits of it in fixture_session_key_hex()).
std::string_view fixture_session_key_hex();

// handle_request() of fuzz_app(), with the reply checked: a file reply names a regular file
// inside the static root, never the secret beside it.
net::Task<net::Response> handle_checked(net::Request& req);

// Runs handle_checked on an io_context of its own until it is done.
net::Response run_request(net::Request& req);

}  // namespace zeri::fuzz
