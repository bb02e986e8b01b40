#include "cs/server/event.h"

#include <boost/json.hpp>

#include "common/event_file.h"
#include "cs/app/event_records.h"
#include "logger/log.h"
#include "net/extract.h"
#include "net/list_reply.h"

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

namespace {

// The file, window and filters of one query; nullopt when they name no file or the day has no
// window: nothing is listed.
struct ServerQuery {
    std::filesystem::path file;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::string direction;
    std::string remote_host;

    static std::optional<ServerQuery> of(const std::string& category, const std::string& direction,
                                         const std::string& date, const std::string& start_time,
                                         const std::string& end_time, const std::string& remote_host) {
        // Only a plain day and a plain category name a file: anything else has no events.
        if (!is_category_name(category) || !common::is_event_day_name(date)) return std::nullopt;
        const auto window = app::local_window(date, start_time, end_time);
        auto path = common::event_file_path(kServerWide, kServerWide, date, category);
        if (!window || !path) return std::nullopt;
        return ServerQuery{std::move(*path), static_cast<std::uint64_t>(window->start_ms),
                           static_cast<std::uint64_t>(window->end_ms), direction, remote_host};
    }

    const std::filesystem::path& path() const { return file; }

    std::optional<EventObj> keep(std::string_view line) const {
        auto e = read_event(line);
        if (!e || e->timestamp < start || e->timestamp > end) return std::nullopt;
        if (!direction.empty() && e->direction != direction) return std::nullopt;
        if (!remote_host.empty() && e->remote_host != remote_host) return std::nullopt;
        return e;
    }
};

}  // namespace

// A busy day's file runs to hundreds of megabytes: it is read on the blocking pool while the
// list goes out.
net::Task<net::Response> get_event(net::Request& req) {
    auto q = net::query_record<EventInfo>(req);
    if (!q) co_return std::move(q.error());
    auto query = ServerQuery::of(q->category, q->direction.value_or(""), q->date, q->start_time, q->end_time,
                                 q->remote_host.value_or(""));
    if (!query) co_return net::reply_list(boost::json::array{});
    auto head_first = [path = query->path()] { return common::event_list_by_steps(path); };
    auto steps = common::event_list_steps(std::move(*query));
    auto reply = co_await net::reply_list_steps(std::move(steps), req.client_left, std::move(head_first));
    co_return reply;
}

}  // namespace zeri::cs::server
