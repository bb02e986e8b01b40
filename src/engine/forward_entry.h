// How the engine is told about forwards: engine forward entries built from forward documents.
#pragma once
#include <boost/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zeri::engine {

// Default send buffer of a UDP forward that names none.
inline constexpr std::uint64_t kDefaultSendBufSize = 524288;

enum class Protocol { Udp, Rtmp, SrtCaller, SrtListener, Other };
// Full Unicode upper-casing, then an exact comparison: "udp" is UDP, "udp " is nothing.
Protocol protocol_of(std::string_view text);

// A stored forward document (named `name`) turned into its engine entry in place: the keys it does
// not consume stay where they are. False, and the document left as it is, when it cannot be
// turned into an entry.
bool to_feed_entry(boost::json::object& doc, const std::string& name);

// Fresh entries (`name`, `stream`, `url`, `local_bind`, `send_buf_size`, each where it applies)
// for the registry's forward documents of one stream, in their order.
std::vector<boost::json::object> filter_forward_list(const boost::json::array& forwards, std::string_view stream_name);

// An RTMP URL turned into RTMP over TLS: "rtmp://" (any case) becomes "rtmps://", an "rtmps://"
// URL stays; anything else has no such form.
std::optional<std::string> rtmps_url(std::string_view url);

}  // namespace zeri::engine
