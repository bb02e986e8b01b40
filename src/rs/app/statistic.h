// The pure parts of the per-application figures: the engine's live counters made whole, and
// the playback sessions of one day's Playback file summed into a day record.
#pragma once
#include <boost/json.hpp>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/event_file.h"
#include "core/json.h"
#include "core/memory_share.h"
#include "core/page_arena.h"
#include "net/http.h"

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
    // What the day holds so far: its mappings, its hosts and the bytes of their names.
    struct Held {
        std::size_t arena = 0;
        std::size_t hosts = 0;
        std::size_t host_bytes = 0;
    };
    Held held() const;
    // Makes on at most `items` items' worth of the record (a session paired, a host placed or
    // written), handling about `bytes` of their texts at most (but for one item), appending the
    // record's compact JSON to `out` as it is made; true once it is written whole and what the
    // day held is let go.
    bool step(core::PageText& out, std::size_t items, std::size_t bytes);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// A day of a stream's statistics: its name, and its Playback file's stamp as it was looked at
// (none when it is no regular file).
struct PlaybackDay {
    std::string day;
    std::optional<common::FileStamp> file;
};

// The statistics' answer ({"code":200,"list":[...]}, a day record each) of a stream's days, in
// listing order, each from the openings and closings of its day's Playback file whose host
// contains `remote_ip` (all when empty). A busy day's file runs to hundreds of megabytes: the
// files are read and their records made a slice a step (see net::run_slices). A day whose file
// can not be read is left out. What the pass holds, the answer included, is charged to `claim`:
// a pass that would take more than its share can give stops there and lets go of all it held
// (see over()). As it reads a day it keeps no more of its grant than what the day so far shows it
// will hold, and a margin, so that other passes may have the rest.
class PlaybackDays {
public:
    // The stream's day directories within [start, end], in listing order, with their files'
    // stamps: a stat() of each (which a stalled mount may hold).
    static std::vector<PlaybackDay> look(const std::filesystem::path& stream_dir, std::uint32_t start,
                                         std::uint32_t end);
    // About what a pass over the days will hold at its most, by the sizes of their files; for a
    // query that keeps the sessions of some hosts only (`filtered`), what it holds before it knows
    // what it keeps, its claim growing as it reads.
    static std::size_t likely_bytes(const std::vector<PlaybackDay>& days, bool filtered);

    PlaybackDays(std::filesystem::path stream_dir, std::vector<PlaybackDay> days, std::string remote_ip,
                 std::shared_ptr<core::MemoryShare::Claim> claim);

    // Reads on through a slice of the days' files, or makes on a day's record: true once the
    // answer is whole, or once the pass went over its share.
    bool step();
    // What the pass would have held when it went over its share, nullopt while it has not.
    std::optional<std::size_t> over() const { return over_; }
    // The day it was at then, what that day alone would have held, and its file as it was read.
    const std::string& over_day() const { return over_day_; }
    std::size_t over_day_bytes() const { return over_day_bytes_; }
    const std::optional<common::FileStamp>& over_day_file() const { return over_day_file_; }
    // The bytes of the answer written so far.
    std::size_t answer_bytes() const { return text_.size(); }
    core::PageText answer() && { return std::move(text_); }

private:
    bool advance();
    void finish();
    // Keeps no more of the grant than the day read so far shows the pass will hold.
    void foresee();

    std::filesystem::path stream_dir_;
    std::string remote_ip_;
    std::shared_ptr<core::MemoryShare::Claim> claim_;
    bool begun_ = false;
    std::vector<PlaybackDay> days_;
    std::size_t next_ = 0;  // the day read now
    std::optional<common::EventLines> lines_;
    std::optional<DayTotals> totals_;  // of the day read now
    std::optional<common::FileStamp> day_file_;  // of the day read now, as it was opened
    std::size_t day_begun_ = 0;                   // what the pass used as the day began
    std::size_t head_used_ = 0;                   // what it used before its first day
    // Where the day's reading was some slices ago: what the reading has added since tells what
    // the rest of the file will add.
    struct Mark {
        std::uint64_t read = 0;
        DayTotals::Held held;
    } mark_;
    std::size_t recorded_ = 0;  // days in the answer so far
    core::PageText text_;
    std::optional<std::size_t> over_;
    std::string over_day_;
    std::size_t over_day_bytes_ = 0;
    std::optional<common::FileStamp> over_day_file_;
};

// The statistics' answer sent from the mappings it was written into, each given back once it is
// on its way.
class AnswerSource : public net::BodySource {
public:
    explicit AnswerSource(core::PageText text) : text_(std::move(text)) {}
    std::uint64_t size() const override { return text_.size(); }
    std::span<const char> next(std::size_t max) override;

private:
    core::PageText text_;
    std::size_t piece_ = 0;
    std::size_t offset_ = 0;
};

// The days found to need more than the whole share by themselves, each with its file as it was
// read and the filter of the query that read it: asked again while the file is unchanged, such a
// day is refused at once rather than read until the share runs out once more. The latest few.
class OverShareDays {
public:
    // A filter longer than any host's name (it may run to the whole request head) is not
    // remembered: its query is read again when asked again.
    static constexpr std::size_t kLongestFilter = 256;

    void remember(const common::FileStamp& file, std::string_view remote_ip);
    // The first of `days` remembered for `remote_ip` with its file unchanged.
    std::optional<std::string> find(const std::vector<PlaybackDay>& days, std::string_view remote_ip) const;

private:
    struct Entry {
        common::FileStamp file;
        std::string remote_ip;
    };
    static constexpr std::size_t kKept = 64;
    mutable std::mutex mu_;
    std::deque<Entry> entries_;
};

}  // namespace zeri::rs::app

ZERI_JSON_DESCRIBE(zeri::rs::app::EventObj, event, timestamp, protocol, sid, remote_host,
                   duration);
ZERI_JSON_DESCRIBE(zeri::rs::app::IpPlaybackObj, remote_host, total_count, hls_count,
                   flv_count, rtmp_count);
