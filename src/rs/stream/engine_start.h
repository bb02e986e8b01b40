// Starting one source's stream on the engine: the single-stream group, posted to the engine.
#pragma once
#include <boost/json.hpp>
#include <string>

#include "net/http.h"

namespace zeri::rs::stream {

// Builds the engine stream group for one stored source of the application (`app_doc` as
// rs::app::get_app_info yields it, with `name`; `source` a stored source document with
// `stream_name` set to the source name) and posts it to the engine. Returns the engine's status:
// 200 started; anything else not started (500 when the engine gave no answer, the application
// name is not a valid name, or the documents could not be turned into a group, with an error
// log line; nothing is sent then).
// The engine is the context's.
net::Task<unsigned> let_engine_start_stream(const core::Context& context, boost::json::object app_doc,
                                            boost::json::object source);

}  // namespace zeri::rs::stream
