// The checks that the channel add and edit routes share.
#pragma once
#include <boost/json.hpp>
#include <optional>

#include "net/http.h"

namespace zeri::cs::vlive {

// `channel_name`, `app_name`, `stream_name` in that order: the first that is empty or no text,
// as its 400 refusal.
std::optional<net::Response> missing_channel_name(const boost::json::value& body);

// Whether a stored channel shares `body`'s channel name, or its application and stream names.
enum class Duplicate { None, ChannelName, AppAndStream };
Duplicate duplicate_of(const boost::json::value& stored, const boost::json::value& body);

}  // namespace zeri::cs::vlive
