#include "cs/server/event.h"

#include <boost/json.hpp>

#include "common/event_file.h"
#include "cs/app/event_records.h"
#include "logger/log.h"
#include "net/extract.h"

namespace zeri::cs::server {
ZLOG_FILE_TARGET()

namespace {
constexpr std::string_view kServerWide = "unKnow";  // the receiver's folder for a missing app or stream

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
}  // namespace

bool is_category_name(std::string_view category) {
    if (category.empty()) return false;
    for (char c : category)
        if (!is_name_char(c)) return false;
    return true;
}

std::optional<EventObj> read_event(std::string_view line) {
    auto rec = json::read_record<EventObj>(line);
    if (!rec) return std::nullopt;
    return std::move(*rec);
}

std::vector<EventObj> _query_event(const std::string& category, const std::string& direction, const std::string& date,
                                   const std::string& start_time, const std::string& end_time,
                                   const std::string& remote_host) {
    // Only a plain day and a plain category name a file: anything else has no events.
    if (!is_category_name(category) || !common::is_event_day_name(date)) return {};
    const auto window = app::local_window(date, start_time, end_time);
    const auto path = common::event_file_path(kServerWide, kServerWide, date, category);
    if (!window || !path) return {};
    const auto start = static_cast<std::uint64_t>(window->start_ms);
    const auto end = static_cast<std::uint64_t>(window->end_ms);

    std::vector<EventObj> kept;
    auto read = common::read_event_lines(*path, [&](std::string_view line) {
        auto e = read_event(line);
        if (!e || e->timestamp < start || e->timestamp > end) return;
        if (!direction.empty() && e->direction != direction) return;
        if (!remote_host.empty() && e->remote_host != remote_host) return;
        kept.push_back(std::move(*e));
    });
    if (!read) return {};
    return kept;
}

net::Task<net::Response> get_event(net::Request& req) {
    auto q = net::query_record<EventInfo>(req);
    if (!q) co_return std::move(q.error());
    const auto events = _query_event(q->category, q->direction.value_or(""), q->date, q->start_time, q->end_time,
                                     q->remote_host.value_or(""));
    boost::json::array list;
    list.reserve(events.size());
    for (const auto& e : events) list.push_back(json::write_record(e));
    co_return net::reply_list(list);
}

}  // namespace zeri::cs::server
