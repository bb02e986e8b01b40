// A server of ours with one trivial JSON route, for load comparisons against nginx.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "net/server.h"

namespace {
zeri::net::Task<zeri::net::Response> hello(zeri::net::Request&) {
    co_return zeri::net::reply_text(200, R"({"code":200,"message":"hello"})", "application/json");
}
}  // namespace

int main(int argc, char** argv) {
    std::string address = argc > 1 ? argv[1] : "127.0.0.1:18090";
    // atoi gives 0 for text that is not a number, the same value as when no second argument is
    // given.
    unsigned workers = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 0;
    zeri::net::ServerSettings settings;
    settings.workers = workers;
    // bind takes a callable that builds the App, so every call of it yields a router of its own.
    auto server = zeri::net::HttpServer::bind(
        address,
        [] {
            zeri::net::App app;
            app.router.add(zeri::net::GET, "/v1/hello", hello);
            return app;
        },
        settings);
    if (!server) {
        std::fprintf(stderr, "%s\n", server.error().c_str());
        return 1;
    }
    // Declared after `server`, so it is destroyed first and its pointer stays valid for its whole
    // life.
    zeri::net::SignalWatch signals({server->get()});
    (*server)->start();
    (*server)->wait();
    return 0;
}
