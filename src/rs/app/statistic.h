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

#include "common/event_file.h"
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

// The day records (see day_record) of a stream's day directories within [start, end], in listing
// order, each from the openings and closings of its day's Playback file whose host contains
// `remote_ip` (all when empty). A busy day's file runs to hundreds of megabytes: the files are
// read a slice a step (see net::run_slices). A day whose file can not be read is left out.
class PlaybackDays {
public:
    PlaybackDays(std::filesystem::path stream_dir, std::uint32_t start, std::uint32_t end, std::string remote_ip);

    // Reads on through a slice of the days' files: true once every day is read.
    bool step();
    boost::json::array records() && { return std::move(records_); }

private:
    std::filesystem::path stream_dir_;
    std::uint32_t start_, end_;
    std::string remote_ip_;
    bool listed_ = false;
    std::vector<std::string> days_;  // the names of the days to read, in listing order
    std::size_t next_ = 0;           // the day read now
    std::optional<common::EventLines> lines_;
    std::vector<EventObj> events_;   // of the day read now
    boost::json::array records_;
};

// The day record of `events`: openings ("Accept") paired with closings ("SessionDestory") by
// session id, counted per protocol and host, the longest and shortest sessions listed.
boost::json::object day_record(std::string_view day, const std::vector<EventObj>& events);

}  // namespace zeri::rs::app

ZERI_JSON_DESCRIBE(zeri::rs::app::EventObj, event, timestamp, protocol, sid, remote_host,
                   duration);
ZERI_JSON_DESCRIBE(zeri::rs::app::IpPlaybackObj, remote_host, total_count, hls_count,
                   flv_count, rtmp_count);
