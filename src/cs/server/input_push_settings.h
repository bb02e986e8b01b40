// What the engine applies to an accepted publisher: ingest settings, the HLS, record and
// snapshot blocks, transcoding and the stream's forwards, all read from one copied document.
#pragma once
#include <boost/json.hpp>
#include <string_view>

namespace zeri::cs::server::input_push {

// The `data` object of the publish reply.
boost::json::object publish_settings(const boost::json::value& doc, std::string_view app, std::string_view stream,
                                     boost::json::storage_ptr sp = {});

}  // namespace zeri::cs::server::input_push
