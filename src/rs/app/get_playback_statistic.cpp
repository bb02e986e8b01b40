#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/memory_share.h"
#include "core/page_arena.h"
#include "core/runtime.h"
#include "logger/log.h"
#include "logger/repeats.h"
#include "net/blocking.h"
#include "net/extract.h"
#include "net/url.h"
#include "rs/app/report_handlers.h"
#include "rs/app/statistic.h"
#include "util/names.h"

namespace zeri::rs::app {
ZLOG_FILE_TARGET()

namespace fs = std::filesystem;

namespace {

// How often a pass waiting for its turn looks whether it has come, or its client has gone: soon
// at first, less often the longer it waits, so that many waiting cost little.
constexpr std::chrono::milliseconds kFirstLook{5};
constexpr std::chrono::milliseconds kLongestLook{40};

// Waits until `claim` is let in: false, when the client leaves first.
net::Task<bool> turn(const core::MemoryShare::Claim& claim, const std::function<bool()>& client_left) {
    for (auto look = kFirstLook; !claim.granted(); look = std::min(look * 2, kLongestLook)) {
        if (client_left && client_left()) co_return false;
        co_await core::sleep_for(look);
    }
    co_return true;
}

// Where no share is set: as good as none, yet room to double any claim on it.
core::MemoryShare& no_bound() {
    static core::MemoryShare share(SIZE_MAX / 4);
    return share;
}

// The refusals' warnings, a kind of its own for each day refused (of a stream of an application),
// the latest few: each day is named once, its refusals after that counted. One kind for them all
// would name only the first day ever refused.
class Refusals {
public:
    std::shared_ptr<logger::Repeats> of(std::string day) {
        std::lock_guard lock(mu_);
        for (const auto& [d, repeats] : kinds_)
            if (d == day) return repeats;
        if (kinds_.size() == kKept) kinds_.pop_front();
        kinds_.emplace_back(std::move(day),
                            std::make_shared<logger::Repeats>("the playback statistics need more memory than they may hold"));
        return kinds_.back().second;
    }

private:
    static constexpr std::size_t kKept = 64;
    std::mutex mu_;
    std::deque<std::pair<std::string, std::shared_ptr<logger::Repeats>>> kinds_;
};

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

    // What the statistics hold together is bounded however many clients ask: a pass waits for a
    // turn with room for what its days' files suggest it will hold, keeps less of it once the
    // days it reads show they hold less, takes more of the share as it grows, and one that finds
    // the share used up lets go of all it held and waits for a turn with room for what it found
    // it needs, twice that to spare.
    core::MemoryShare& share = req.context->statistics_memory ? *req.context->statistics_memory : no_bound();
    const fs::path stream_dir = fs::path("event") / app_name / *q->stream_name;
    const std::string remote_ip = q->remote_ip.value_or("");
    // Named first: g++ 12 destroys a temporary handed to a coroutine inside co_await twice.
    auto look = [stream_dir, from = *start, to = *end] { return PlaybackDays::look(stream_dir, from, to); };
    std::vector<PlaybackDay> looked = co_await net::run_blocking(look, net::Pool::Opening);

    // Refused as a whole, each day named once and then counted however often it is asked.
    const auto refuse = [&](const std::string& day) {
        static Refusals refusals;
        const auto refused = refusals.of(fmt::format("{}/{}/{}", app_name, *q->stream_name, day));
        ZLOG_WARN_REPEATED(*refused, logger::Repeats::Clock::now(),
                           "the playback statistics of the stream {} of the application {} need more memory than "
                           "the {} bytes they may hold, at the day {}",
                           *q->stream_name, app_name, share.bytes(), day);
        return net::reply_message(500, fmt::format("the playback statistics need more memory than the {} bytes they may "
                                                   "hold{}",
                                                   share.bytes(), day.empty() ? "" : fmt::format(", at the day {}", day)));
    };
    // A day found over the whole share by itself is so again while its file is unchanged.
    static OverShareDays over_share;
    if (auto day = over_share.find(looked, remote_ip)) co_return refuse(*day);

    // A first claim is an estimate: it leaves the small claims room beside it, and grows into that
    // room when it turns out to need it.
    std::size_t want =
        std::min(PlaybackDays::likely_bytes(looked, !remote_ip.empty()), share.bytes() - share.room_for_small());
    for (;;) {
        auto claim = share.ask(want);
        const bool waits = !claim->granted();
        if (!co_await turn(*claim, req.client_left)) co_return net::reply_none();
        // the files as they are now: one may have changed while it waited
        if (waits) looked = co_await net::run_blocking(look, net::Pool::Opening);
        // found over the share by another pass while this one waited
        if (auto day = over_share.find(looked, remote_ip)) co_return refuse(*day);
        // A busy day's file runs to hundreds of megabytes: the days are read, and their records
        // made, a slice at a time with the other passes through days, and no further once the
        // client has gone. What a pass held goes back to the system with it.
        auto days = std::make_shared<PlaybackDays>(stream_dir, looked, remote_ip, claim);
        auto slice = [days] { return days->step(); };
        if (!co_await net::run_slices(std::move(slice), net::Pool::EventDay, req.client_left))
            co_return net::reply_none();
        const auto needed = days->over();
        if (!needed) {
            claim->keep_only_used();
            net::Response r;
            r.headers.items.emplace_back("content-type", "application/json");
            r.source = std::make_shared<AnswerSource>(std::move(*days).answer());
            co_return r;
        }
        if (*needed > share.bytes()) {
            if (days->over_day_bytes() > share.bytes() && days->over_day_file())
                over_share.remember(*days->over_day_file(), remote_ip);
            co_return refuse(days->over_day());
        }
        want = std::min(share.bytes(), std::max(want, *needed) * 2);
    }
}

}  // namespace zeri::rs::app
