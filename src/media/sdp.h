// The session description a device puts in its 200 OK to our INVITE: what it will send and how.
// Pure: text in, records out; nothing logged, nothing fails, what cannot be read is left out.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/stream_info.h"

namespace zeri::media {

// The SDP lines of an answer body (cut at CR LF): from the first "v=" line on, less empty lines
// and the SIP lines a device may leave in the body ("200 OK", CSeq, Content-Type, Content-Base).
// nullopt when no line is left.
std::optional<std::vector<std::string>> get_sdp(std::string_view body);

// The video and audio sections of `lines`; a section whose "m=" line gives no payload type is left
// out, and nullopt without session lines or without any section left.
std::optional<MetaData> parse_sdp(const std::vector<std::string>& lines);

}  // namespace zeri::media
