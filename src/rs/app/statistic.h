// The pure parts of the per-application figures: the engine's live counters made whole, and
// the playback sessions of one day's Playback file summed into a day record.
#pragma once
#include <boost/json.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/event_file.h"
#include "core/json.h"
#include "core/memory_share.h"
#include "core/page_arena.h"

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

// The record of one day's playback: openings ("Accept") paired with closings ("SessionDestory") by
// session id, counted per protocol, the ten longest and shortest sessions (one without a close the
// shortest of all) and every host, the most counted first. The day's events come as its file is
// read; the record is then made and written a bounded part a step, so that a busy day's totals
// hold a thread no longer than a slice of its reading does. All the day holds is taken from
// mappings of its own charged to `claim` (see core::PageArena), given back whole with the day;
// what would pass the claim's share throws core::OverShare.
class DayTotals {
public:
    DayTotals(std::string day, std::shared_ptr<core::MemoryShare::Claim> claim);
    DayTotals(DayTotals&&) noexcept;
    DayTotals& operator=(DayTotals&&) noexcept;
    ~DayTotals();

    // The next event of the day's file, in file order; other events than openings and closings
    // are left out.
    void add(const EventObj& e);
    // Makes on at most `items` items' worth of the record (a session paired, a host placed or
    // written), handling about `bytes` of their texts at most (but for one item), appending the
    // record's compact JSON to `out` as it is made; true once it is written whole and what the
    // day held is let go.
    bool step(core::PageText& out, std::size_t items, std::size_t bytes);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The statistics' answer ({"code":200,"list":[...]}, a day record each) of a stream's day
// directories within [start, end], in listing order, each from the openings and closings of its
// day's Playback file whose host contains `remote_ip` (all when empty). A busy day's file runs to
// hundreds of megabytes: the files are read and their records made a slice a step (see
// net::run_slices). A day whose file can not be read is left out. What the pass holds, the answer
// included, is charged to `claim`: a pass that would take more than its share can give stops
// there and lets go of all it held (see over()).
class PlaybackDays {
public:
    PlaybackDays(std::filesystem::path stream_dir, std::uint32_t start, std::uint32_t end, std::string remote_ip,
                 std::shared_ptr<core::MemoryShare::Claim> claim);

    // About what a pass over the days will hold at its most, by the size of their files: a stat()
    // of each (which a stalled mount may hold).
    static std::size_t likely_bytes(const std::filesystem::path& stream_dir, std::uint32_t start, std::uint32_t end);

    // Reads on through a slice of the days' files, or makes on a day's record: true once the
    // answer is whole, or once the pass went over its share.
    bool step();
    // What the pass would have held when it went over its share, nullopt while it has not.
    std::optional<std::size_t> over() const { return over_; }
    // The day it was at then.
    const std::string& over_day() const { return over_day_; }
    core::PageText answer() && { return std::move(text_); }

private:
    bool advance();
    void finish();

    std::filesystem::path stream_dir_;
    std::uint32_t start_, end_;
    std::string remote_ip_;
    std::shared_ptr<core::MemoryShare::Claim> claim_;
    bool listed_ = false;
    std::vector<std::string> days_;  // the names of the days to read, in listing order
    std::size_t next_ = 0;           // the day read now
    std::optional<common::EventLines> lines_;
    std::optional<DayTotals> totals_;  // of the day read now
    std::size_t recorded_ = 0;         // days in the answer so far
    core::PageText text_;
    std::optional<std::size_t> over_;
    std::string over_day_;
};

}  // namespace zeri::rs::app

ZERI_JSON_DESCRIBE(zeri::rs::app::EventObj, event, timestamp, protocol, sid, remote_host,
                   duration);
ZERI_JSON_DESCRIBE(zeri::rs::app::IpPlaybackObj, remote_host, total_count, hls_count,
                   flv_count, rtmp_count);
