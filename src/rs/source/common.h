// Stored sources as the REST server sees them, and the engine work that follows a source change.
#pragma once
#include <boost/json.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.h"

namespace zeri::rs::source {

// The configuration server's root + "v1/cs/apps/<app>/sources/<source>" + tail, the names encoded.
std::string config_source_url(const core::Context& ctx, std::string_view app, std::string_view source,
                              std::string_view tail = {});

// The add or edit body: any JSON value; `source_name` (when `needs_name`) must be a usable name and
// `source_url` a non-empty text. The refusal is the 400 reply.
std::expected<boost::json::value, net::Response> read_source_body(const net::Request& req, bool needs_name);

// The stored source document out of the configuration server's answer: its `data` object (an
// empty one when the answer has none), or nullopt when the answer holds something else.
std::optional<boost::json::object> source_document(boost::json::value body);

// The stored source document with `stream_name` set to the source name. Failures:
// "internal error" (no answer), "the source is not exist" (404),
// "internal error,get source info failed" (other status, or an answer that is no source document).
net::Task<std::expected<boost::json::object, std::string>> get_source_info(const core::Context& ctx,
                                                                           std::string app_name,
                                                                           std::string source_name);

// Posts the stored forwards of the stream to the engine, when there are any. Failures are logged
// under `log_target` and end the work.
net::Task<void> start_forwards(const core::Context& ctx, boost::json::object app_doc, std::string app_name,
                               std::string stream_name, std::string_view log_target);

// What follows a stored add or edit: the application, unless its sources start on demand; then
// the source's stream; then, once the engine took it, the stream's forwards. Stops at the first
// failure, with a line under `log_target`.
net::Task<void> start_stream_and_forwards(const core::Context& context, std::string app_name,
                                          std::string source_name, std::string_view log_target);

}  // namespace zeri::rs::source
