// The video-on-demand server: one catch-all handler, no filter, no route table.
#pragma once
#include <memory>
#include <string_view>

#include "net/app.h"

namespace zeri::hls {

// Which handler a raw request path goes to, by the three patterns tried in order.
enum class PathKind { Segment, RecordedSegment, Playlist, None };
PathKind classify(std::string_view path);

net::Task<net::Response> index(net::Request& req);
// `context` is what start-up settled, handed on to every request (none: the defaults).
net::App make_app(std::shared_ptr<const core::Context> context);

}  // namespace zeri::hls
