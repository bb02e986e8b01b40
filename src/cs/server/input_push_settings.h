// What the engine applies to an accepted publisher: ingest settings, the HLS, record and
// snapshot blocks, transcoding and the stream's forwards, all read from one copied document.
#pragma once
#include <boost/json.hpp>
#include <string>
#include <string_view>

namespace zeri::cs::server {

// The `data` object of the publish reply.
boost::json::object publish_settings(const boost::json::value& doc, std::string_view app, std::string_view stream,
                                     boost::json::storage_ptr sp = {});

// The whole 200 reply body, {"code":200,"data":<publish_settings>}, byte for byte. Everything but
// the forwards depends on the application alone: that part is printed once, when the reply is
// made, and a stream's forwards are added to it. Immutable once made; it refers to `doc` and
// `app`, which must outlive it (it is part of a view of the application's version).
class PublishReply {
public:
    PublishReply(const boost::json::value& doc, std::string_view app);
    std::string of(std::string_view stream) const;

private:
    const boost::json::value& doc_;
    std::string_view app_;
    std::string head_;                               // `{"code":200,"data":{...head...,"forwards":`
    std::string without_forwards_;                   // the whole reply with "forwards":[]
    const boost::json::array* forwards_ = nullptr;   // the stored list, when it has entries
};

}  // namespace zeri::cs::server
