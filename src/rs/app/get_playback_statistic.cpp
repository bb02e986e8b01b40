#include <filesystem>
#include <functional>
#include <memory>

#include "core/trim.h"
#include "logger/log.h"
#include "net/blocking.h"
#include "net/extract.h"
#include "net/url.h"
#include "rs/app/report_handlers.h"
#include "rs/app/statistic.h"
#include "util/names.h"

namespace zeri::rs::app {
ZLOG_FILE_TARGET()

namespace fs = std::filesystem;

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

    // A busy day's file runs to hundreds of megabytes: the days are read, and their records made,
    // a slice at a time with the other passes through days, and no further once the client has gone.
    auto days = std::make_shared<PlaybackDays>(fs::path("event") / app_name / *q->stream_name, *start, *end,
                                               q->remote_ip.value_or(""));
    auto slice = [days] { return days->step(); };
    if (!co_await net::run_slices(std::move(slice), net::Pool::EventDay, req.client_left)) {
        // a day's sessions half summed are millions of pieces: let go of them a slice at a time too
        auto let_go = [days] { return days->let_go(); };
        std::function<bool()> never_gone;
        co_await net::run_slices(std::move(let_go), net::Pool::EventDay, std::move(never_gone));
        co_return net::reply_none();
    }
    // A busy day's sessions took their megabytes in small pieces, which the allocator keeps for
    // itself once freed unless asked to give them back.
    core::trim_memory();
    co_return net::reply_text(200, std::move(*days).answer(), "application/json");
}

}  // namespace zeri::rs::app
