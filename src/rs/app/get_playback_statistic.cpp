#include <filesystem>
#include <system_error>

#include "core/trim.h"
#include "logger/log.h"
#include "net/blocking.h"
#include "net/extract.h"
#include "net/url.h"
#include "rs/app/report_handlers.h"
#include "rs/app/statistic.h"
#include "util/names.h"
#include "util/utf8.h"

namespace zeri::rs::app {
ZLOG_FILE_TARGET()

namespace fs = std::filesystem;

namespace {

// The day records of the stream's day directories within [start, end], in listing order.
boost::json::array day_records(const fs::path& stream_dir, std::uint32_t start, std::uint32_t end,
                               std::string_view remote_ip) {
    boost::json::array list;
    std::error_code ec;
    fs::directory_iterator it(stream_dir, ec);
    if (ec) return list;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code entry_ec;
        if (!fs::is_directory(it->path(), entry_ec)) continue;  // follows symbolic links
        const std::string day = it->path().filename().string();
        if (!util::is_valid_utf8(day)) continue;
        const auto value = parse_u32_decimal(day);
        if (!value || *value < start || *value > end) continue;
        auto events = read_day(it->path() / "Playback.txt", remote_ip);
        if (!events) continue;
        list.push_back(day_record(day, *events));
    }
    return list;
}

}  // namespace

net::Task<net::Response> get_playback_statistic(net::Request& req) {
    auto q = net::query_record<QueryParam>(req);
    if (!q) co_return std::move(q.error());
    if (!q->stream_name) co_return net::reply_message(400, "the query parameter stream_name is missing");
    if (!q->start_date) co_return net::reply_message(400, "the query parameter start_date is missing");
    const auto start = parse_u32_decimal(*q->start_date);
    if (!start) co_return net::reply_message(400, "the query parameter start_date is invalid");
    if (!q->end_date) co_return net::reply_message(400, "the query parameter end_date is missing");
    const auto end = parse_u32_decimal(*q->end_date);
    if (!end) co_return net::reply_message(400, "the query parameter end_date is invalid");

    // Only single plain names make the directory, so nothing outside the event tree is read.
    const std::string app_name = net::percent_decode(req.param("app_name"));
    if (!util::is_valid_name(app_name) || !util::is_valid_name(*q->stream_name))
        co_return net::reply_list(boost::json::array{});

    // A busy day's file runs to hundreds of megabytes: the days are read on the blocking pool.
    auto read = [dir = fs::path("event") / app_name / *q->stream_name, start = *start, end = *end,
                 remote_ip = q->remote_ip.value_or("")] {
        auto reply = net::reply_list(day_records(dir, start, end, remote_ip));
        // A busy day's sessions took their megabytes in small pieces, which the allocator keeps
        // for itself once freed unless asked to give them back.
        core::trim_memory();
        return reply;
    };
    auto reply = co_await net::run_blocking(std::move(read));
    co_return reply;
}

}  // namespace zeri::rs::app
