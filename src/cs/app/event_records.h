// The engine's event lines as the configuration server reads them: the event list of one
// stream and the HLS report built from its "Process" file, with the two routes' handlers.
#pragma once
#include <boost/json.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "net/http.h"

namespace zeri::cs::app {

// Local wall-clock window of one day, in milliseconds since the epoch, both ends included.
struct DayWindow {
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;
};

// The window of `date` (YYYYMMDD) from hh?mm `start_time` (seconds 0) to `end_time` (seconds 59,
// milliseconds 999). Unreadable parts fall back: year 2022, month and day 1, start 00:00,
// end 23:59. Nullopt when the local calendar has no single such instant (month 13, a time a
// clock change skips or repeats).
std::optional<DayWindow> local_window(std::string_view date, std::string_view start_time, std::string_view end_time);

// One event line as the event list reads and answers it.
struct EventObj {
    std::string category;
    std::string event;
    std::string app;
    std::string stream;
    std::uint64_t timestamp = 0;
    std::optional<std::string> sid;
    std::optional<std::string> remote_host;
    std::optional<std::string> local_host;
    std::optional<std::uint16_t> remote_port;
    std::optional<std::uint16_t> local_port;
    std::optional<std::string> protocol;
    std::optional<std::string> url;
    std::optional<boost::json::value> detail;
};

// Query of GET /v1/cs/apps/{app_name}/event.
struct EventInfo {
    std::string stream_name;
    std::string category;
    std::string date;
    std::string start_time;
    std::string end_time;
    std::optional<std::string> sid;
    std::optional<std::string> remote_host;
    std::optional<std::string> protocol;
    std::optional<bool> only_warn_log;
};

// One line into a record; nullopt for anything that is not one (the line is then skipped).
std::optional<EventObj> read_event(std::string_view line);

// One stream's day as the event list reads it: its file, the window, the filters and the warn
// choice of "Process".
class EventQuery {
public:
    // Nullopt when the names reach no file or the day has no window: nothing is listed.
    static std::optional<EventQuery> of(const std::string& category, const std::string& app_name,
                                        const std::string& stream_name, const std::string& date,
                                        const std::string& start_time, const std::string& end_time,
                                        const std::string& sid, const std::string& remote_host,
                                        const std::string& protocol, bool only_warn_log);
    const std::filesystem::path& path() const { return path_; }
    // The event of `line` when the list keeps it.
    std::optional<EventObj> keep(std::string_view line) const;

private:
    std::filesystem::path path_;
    std::uint64_t start_ = 0;  // compared as unsigned, like the timestamps
    std::uint64_t end_ = 0;
    std::string sid_, remote_host_, protocol_;
    bool process_ = false;
    bool only_warn_log_ = true;
};

// The kept events of one day's file in file order; empty when the file cannot be read.
std::vector<EventObj> query_event(const std::string& category, const std::string& app_name,
                                  const std::string& stream_name, const std::string& date,
                                  const std::string& start_time, const std::string& end_time, const std::string& sid,
                                  const std::string& remote_host, const std::string& protocol, bool only_warn_log);

// GET /v1/cs/apps/{app_name}/event
net::Task<net::Response> get_event(net::Request& req);

// One event line as the HLS report reads it.
struct ReportEventObj {
    std::string category;
    std::string event;
    std::string app;
    std::string stream;
    std::uint64_t timestamp = 0;
    std::optional<std::string> sid;
    std::optional<boost::json::value> detail;
};

// Query of GET /v1/cs/apps/{app_name}/eventReport.
struct ReportEventInfo {
    std::string stream_name;
    std::string category;
    std::string date;
};

std::optional<ReportEventObj> read_report_event(std::string_view line);

// The HLS report of one stream's day, read a slice of its file a step (see net::run_slices): a busy
// day's file runs to hundreds of megabytes.
class EventReportPass {
public:
    // Nullopt when the names reach no file or the day has no window: there is no report.
    static std::optional<EventReportPass> of(const std::string& category, const std::string& app_name,
                                             const std::string& stream_name, const std::string& date);
    EventReportPass(EventReportPass&&) noexcept;
    EventReportPass& operator=(EventReportPass&&) noexcept;
    ~EventReportPass();

    // Reads on through a slice of the file: true once the report is made or the file has shown
    // that it can not be read.
    bool step();
    // The report once made; nullopt when the file could not be read.
    std::optional<boost::json::object> report() &&;

private:
    struct State;
    explicit EventReportPass(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The HLS report of one stream's day, or nullopt when its event file cannot be read.
std::optional<boost::json::object> query_event_report(const std::string& category, const std::string& app_name,
                                               const std::string& stream_name, const std::string& date);

// GET /v1/cs/apps/{app_name}/eventReport
net::Task<net::Response> get_event_report(net::Request& req);

}  // namespace zeri::cs::app

ZERI_JSON_DESCRIBE(zeri::cs::app::EventObj, category, event, app, stream, timestamp, sid, remote_host,
                   local_host, remote_port, local_port, protocol, url, detail);
ZERI_JSON_DESCRIBE(zeri::cs::app::EventInfo, stream_name, category, date, start_time, end_time, sid,
                   remote_host, protocol, only_warn_log);
ZERI_JSON_DESCRIBE(zeri::cs::app::ReportEventObj, category, event, app, stream, timestamp, sid, detail);
ZERI_JSON_DESCRIBE(zeri::cs::app::ReportEventInfo, stream_name, category, date);
