// What the video-on-demand log lines may show of a url and a session id.
#pragma once
#include <string>
#include <string_view>

namespace zeri::hls {

// A url or query for the logs: the values of "sid" and "dararSecurityToken" masked (and those that
// util::mask_url masks), escaped as every outside text in a log line.
std::string masked(std::string_view url);
// A session id for the logs: its first four characters (escaped) and the mask.
std::string masked_sid(std::string_view sid);

}  // namespace zeri::hls
