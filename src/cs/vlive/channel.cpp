/*
 * Compares and checks channel names through text_value, so a missing key, a value that is no text
 * and an empty text all count as "".
 */
#include "cs/vlive/channel.h"

#include <fmt/format.h>

#include "cs/vlive/document.h"

namespace zeri::cs::vlive {

std::optional<net::Response> missing_channel_name(const boost::json::value& body) {
    for (std::string_view key : {"channel_name", "app_name", "stream_name"})
        if (text_value(body, key).empty())
            return net::reply_message(400, fmt::format("the property {} is missing", key));
    return std::nullopt;
}

Duplicate duplicate_of(const boost::json::value& stored, const boost::json::value& body) {
    // A stored channel without a name reads as "" and cannot match a body that passed
    // missing_channel_name.
    if (text_value(stored, "channel_name") == text_value(body, "channel_name")) return Duplicate::ChannelName;
    if (text_value(stored, "app_name") == text_value(body, "app_name") &&
        text_value(stored, "stream_name") == text_value(body, "stream_name"))
        return Duplicate::AppAndStream;
    return Duplicate::None;
}

}  // namespace zeri::cs::vlive
