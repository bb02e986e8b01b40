/*
 * Searches a stream's recordings within one day and lists each file with its duration and the gap
 * before it. The query is checked and turned into two local instants, the recording root comes
 * from the application's stored settings, and get_file_list finds the files. Their names alone
 * supply the times in the reply, through get_start_and_end_time.
 */
#include <boost/json.hpp>
#include <filesystem>

#include "common/registry.h"
#include "core/date.h"
#include "core/values.h"
#include "logger/log.h"
#include "net/extract.h"
#include "rs/nvr/handlers.h"
#include "rs/nvr/recording.h"
#include "rs/relay.h"
#include "util/utf8.h"

ZLOG_FILE_TARGET()

namespace zeri::rs::nvr {

namespace {

// A two- or four-digit piece of a query text, or its default when it is no number.
int piece(std::string_view text, std::size_t at, std::size_t n, int fallback) {
    if (at + n > text.size()) return fallback;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        // One wrong character gives up the whole piece: "1x" yields the default, not 1.
        if (text[i] < '0' || text[i] > '9') return fallback;
        v = v * 10 + (text[i] - '0');
    }
    return v;
}

}  // namespace

net::Task<net::Response> find(net::Request& req) {
    auto q = net::query_record<QueryInfo>(req);
    if (!q) co_return std::move(q.error());
    if (!q->date) co_return net::reply_message(400, "the query parameter date is missing");
    if (!q->start_time) co_return net::reply_message(400, "the query parameter start_time is missing");
    if (!q->end_time) co_return net::reply_message(400, "the query parameter end_time is missing");
    if (!q->file_format) co_return net::reply_message(400, "the query parameter file_format is missing");
    auto names = path_names(req, "stream_name");
    if (!names) co_return net::reply_message(400, "the app name or stream name is invalid");
    // Short texts have no pieces to read; a guess at what was meant would search the wrong day.
    if (q->date->size() < 8 || q->start_time->size() < 8 || q->end_time->size() < 8)
        co_return net::reply_message(400, "the query parameter date or time is invalid");

    const std::string& d = *q->date;
    const std::string& s = *q->start_time;
    const std::string& e = *q->end_time;
    // The date is read without separators, 20240305 as 2024, 3 and 5. The times are read at 0, 3
    // and 6, as in 08:30:15, whatever stands between the pairs.
    const int y = piece(d, 0, 4, 2024), mo = piece(d, 4, 2, 1), day = piece(d, 6, 2, 1);
    const auto start = core::local_time_ms(y, mo, day, piece(s, 0, 2, 0), piece(s, 3, 2, 0), piece(s, 6, 2, 0), 0);
    // The defaults differ from those of the start so that an unreadable piece widens the range: an
    // end of "12:xx:00" becomes 12:59:00. Both ends use the same date, so one search does not
    // cross midnight.
    const auto end = core::local_time_ms(y, mo, day, piece(e, 0, 2, 23), piece(e, 3, 2, 59), piece(e, 6, 2, 59), 0);
    if (!start || !end) co_return net::reply_message(400, "the query parameter date or time is invalid");

    auto doc = common::APP_CONF_LIST().get(names->app);
    if (!doc) {
        ZLOG_WARN("can not find app setting before sync file to local server! {}", names->app);
        co_return net::reply_message(404, "can not find the app info");
    }
    const boost::json::value whole(std::move(*doc));
    const auto root = core::text_at(whole, {"record", "path"}).value_or("/usr/local/nvr");
    const std::string stream_dir = root + "/" + names->app + "/" + names->item;

    boost::json::array list;
    // Zero means that no file has been listed yet, and the first entry gets a break of 0.
    std::uint32_t previous_end = 0;
    for (const auto& path : get_file_list(stream_dir, *q->file_format, *start, *end)) {
        const std::filesystem::path p(path);
        const std::string name = p.filename().string(), dir = p.parent_path().string();
        // Names that are not UTF-8 are left out, as JSON texts must be UTF-8.
        if (name.empty() || dir.empty() || !util::is_valid_utf8(name) || !util::is_valid_utf8(dir)) continue;
        const auto times = get_start_and_end_time(name);
        if (!times) continue;
        const auto [from, to] = *times;
        boost::json::object entry;
        entry["file_name"] = name;
        entry["file_path"] = dir;
        // Both ends count as recorded: 1000 to 1999 lasts 1000 ms.
        entry["duration"] = to - from + 1;
        // With a previous end of 3999, a start of 4000 gives 0 and one of 5000 gives 1000. An
        // overlap wraps in the unsigned subtraction and the cast makes it negative: 3900 gives
        // -100.
        entry["break_duration"] =
            previous_end == 0 ? 0 : static_cast<std::int32_t>(from - previous_end - 1);
        list.push_back(std::move(entry));
        previous_end = to;
    }
    co_return net::reply_list(list);
}

}  // namespace zeri::rs::nvr
