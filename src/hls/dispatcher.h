// The video-on-demand server: one catch-all handler, no filter, no route table.
#pragma once
#include <string_view>

#include "net/app.h"

namespace zeri::hls {

// Which handler a raw request path goes to, by the three patterns tried in order.
enum class PathKind { Segment, RecordedSegment, Playlist, None };
PathKind classify(std::string_view path);

net::Task<net::Response> index(net::Request& req);
net::App make_app();

}  // namespace zeri::hls
