// Engine stream commands shared by the stream routes and the source routes' follow-up tasks.
#pragma once
#include <string>

#include "net/http.h"

namespace zeri::rs::stream {

// The follow-up task of a source delete: DELETE the engine's stream of that name. The outcome is
// only logged; nothing is retried.
net::Task<void> let_engine_stop_stream(core::Context ctx, std::string app_name, std::string stream_name);

}  // namespace zeri::rs::stream
