// The console's content routes: content nodes (forwarded) and the content file manager (local).
#pragma once
#include <vector>

#include "net/app.h"
#include "net/router.h"

namespace zeri::ws::content {
std::vector<net::Route> routes();
// The upload route streams its form to the spool instead of holding it in memory.
net::StreamedBody upload_stream();
// Its body limit: the form's 50 MiB and room for the multipart framing around it.
net::BodyLimit upload_limit();
}  // namespace zeri::ws::content
