// What the engine applies to an accepted publisher: ingest settings, the HLS, record and
// snapshot blocks, transcoding and the stream's forwards, all read from one copied document.
#pragma once
#include <boost/json.hpp>
#include <memory>
#include <string>
#include <string_view>

namespace zeri::cs::server::input_push {

// The `data` object of the publish reply.
boost::json::object publish_settings(const boost::json::value& doc, std::string_view app, std::string_view stream,
                                     boost::json::storage_ptr sp = {});

// The whole 200 reply body, {"code":200,"data":<publish_settings>}, byte for byte. Everything but
// the forwards depends on the application alone: that part is printed once per version of the
// document (per thread) and reused.
std::string publish_reply(const std::shared_ptr<const boost::json::value>& doc, std::string_view app,
                          std::string_view stream);

}  // namespace zeri::cs::server::input_push
