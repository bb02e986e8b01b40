// What the engine applies to an accepted publisher: ingest settings, the HLS, record and
// snapshot blocks, transcoding and the stream's forwards, all read from one copied document.
#pragma once
#include <boost/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zeri::cs::server::input_push {

// The stream group's blocks, built from the application document (defaults for anything absent
// or of another type). `app` names the default record and snapshot directories.
boost::json::object hls_block(const boost::json::value& doc);
boost::json::object record_block(const boost::json::value& doc, std::string_view app);
boost::json::object snapshot_block(const boost::json::value& doc, std::string_view app);

// {video, audio} codecs when transcoding is on and the engine supports both words.
std::optional<std::pair<std::string, std::string>> transcode_codecs(const boost::json::value& doc);

// The `data` object of the publish reply.
boost::json::object publish_settings(const boost::json::value& doc, std::string_view app, std::string_view stream);

}  // namespace zeri::cs::server::input_push
