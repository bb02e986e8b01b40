#include "hls/dispatcher.h"

namespace zeri::hls {

// Playlists and segments are served once the media readers exist; until then every path is unknown.
net::Task<net::Response> index(net::Request&) { co_return net::reply_text(404, "invalid url"); }

net::App make_app() {
    net::App app;
    app.fallback = index;
    return app;
}

}  // namespace zeri::hls
