// The pure parts of the per-application figures: the engine's live counters made whole, and
// the playback sessions of one day's Playback file summed into a day record.
#pragma once
#include <boost/json.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace zeri::rs::app {

// Every counter at 0, all twelve: the answer for an application the engine does not know.
boost::json::object zero_status();

// The `data` of the engine's 200 answer with each of the twelve counters a non-negative integer:
// a bad value becomes 0 in place, a missing counter or group is appended. A null answer counts
// as {}; nullopt when the answer, `data` or a group is something that cannot hold counters.
std::optional<boost::json::object> normalize_status(boost::json::value answer);

// One line of a Playback file, and one element of "top10" and "bottom10".
struct EventObj {
    std::string event;
    std::uint64_t timestamp = 0;
    std::string protocol;
    std::string sid;
    std::string remote_host;
    std::optional<std::uint64_t> duration;  // seconds, set when the session's close is paired
};

// The counts of one remote host within one day.
struct IpPlaybackObj {
    std::string remote_host;
    std::uint64_t total_count = 0;
    std::uint64_t hls_count = 0;
    std::uint64_t flv_count = 0;
    std::uint64_t rtmp_count = 0;
};

// An optional "+" and one or more ASCII digits, at most 4294967295.
std::optional<std::uint32_t> parse_u32_decimal(std::string_view text);

// One line into an event; nullopt for anything that is not one.
std::optional<EventObj> read_event(std::string_view line);

// The openings and closings of a day's Playback file whose host contains `remote_ip` (all when
// empty), in file order; nullopt when the file cannot be read.
std::optional<std::vector<EventObj>> read_day(const std::filesystem::path& file, std::string_view remote_ip);

// The day record of `events`: openings ("Accept") paired with closings ("SessionDestory") by
// session id, counted per protocol and host, the longest and shortest sessions listed.
boost::json::object day_record(std::string_view day, const std::vector<EventObj>& events);

}  // namespace zeri::rs::app

ZERI_JSON_DESCRIBE(zeri::rs::app::EventObj, event, timestamp, protocol, sid, remote_host,
                   duration);
ZERI_JSON_DESCRIBE(zeri::rs::app::IpPlaybackObj, remote_host, total_count, hls_count,
                   flv_count, rtmp_count);
