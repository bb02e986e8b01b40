// How the engine is told about forwards: engine forward entries built from forward documents.
#pragma once
#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zeri::engine {

// Default send buffer of a UDP forward that names none.
inline constexpr std::uint64_t kDefaultSendBufSize = 524288;

enum class Protocol { Udp, Rtmp, SrtCaller, SrtListener, Other };

// ---- the one protocol table ----------------------------------------------------------------
enum class PropertyType { Text, Unsigned, Boolean };
struct Property {
    std::string_view key;
    PropertyType type;
};
struct ProtocolRow {
    std::string_view word;                // upper-case
    Protocol kind;
    std::span<const Property> required;   // in the order a stored document holds them
    std::span<const Property> optional;   // likewise; for SRT also the URL options, in URL order
};
// The row of a protocol word, compared as util::to_upper has it ("udp" is UDP, "udp " none).
const ProtocolRow* protocol_row(std::string_view word);
// The same as an enum: Other for a word of no row.
Protocol protocol_of(std::string_view text);

// ---- one builder, two forms ----------------------------------------------------------------
// A stored forward document turned into its engine entry in place; the keys it does not consume
// stay where they are. The two servers that build entries differ, side by side:
//                         Feed (configuration server)        Rest (REST server)
//   needs                 `stream_name` and `protocol` texts  nothing of those
//   `stream_name`         becomes `stream`                    dropped
//   `protocol`            dropped                             kept
//   RTMP `ssl` true       dropped once the URL is rtmps       kept
//   RTMP `url`            optional, a text when present       required when `ssl` is true
//   UDP `local_bind`      replaced by the bind address        the bind address set into it
enum class EntryForm : std::uint8_t { Feed, Rest };

// False, and the document left as it is, when it cannot be turned into an entry of that form.
// `log_target`: the server's target of the line about an RTMP URL that has no rtmps form.
bool to_entry(boost::json::object& doc, const std::string& name, EntryForm form, std::string_view log_target);

// The Feed form, logged as the configuration server's forwards.
bool to_feed_entry(boost::json::object& doc, const std::string& name);

// Fresh entries (`name`, `stream`, `url`, `local_bind`, `send_buf_size`, each where it applies)
// for the registry's forward documents of one stream, in their order.
std::vector<boost::json::object> filter_forward_list(const boost::json::array& forwards, std::string_view stream_name);

// An RTMP URL turned into RTMP over TLS: "rtmp://" (any case) becomes "rtmps://", an "rtmps://"
// URL stays; anything else has no such form.
std::optional<std::string> rtmps_url(std::string_view url);

}  // namespace zeri::engine
