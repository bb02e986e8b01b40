/*
 * Carries file pushes to the RTMP engine from connection to close, on one dedicated thread.
 * Push::open() connects, sends the first handshake bytes and starts the command task, then returns
 * a Push once that task signals the start. A publisher can then time frames with pace(), write
 * them with send(), ask check() whether to stop, and wait in hold_channel() before close().
 * Removed or edited plans are noticed by polling VLIVE_PLAN_LIST through plan_state(), so a push
 * is not interrupted in the middle of a sleep.
 */
#include "vlive/file_publisher.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <thread>

#include "logger/log.h"
#include "net/tcp_stream.h"
#include "rtmp/file_client.h"
#include "rtmp/handshake.h"
#include "vlive/mp4_publisher.h"
#include "vlive/registry.h"
#include "vlive/ts_publisher.h"

namespace zeri::vlive {

namespace {

namespace asio = boost::asio;
using Level = logger::Level;
using SteadyClock = std::chrono::steady_clock;

// Pause before reading the start channel again after a text other than kStartPush.
constexpr std::chrono::milliseconds kStartRetry{50};
// How often a push that has sent its media looks at its plan.
constexpr std::chrono::milliseconds kHoldCheck{1000};

// Every file publisher runs on this one thread. A push is mostly waiting for the next frame's
// time; on the many threads of the main runtime each of those wake-ups handed the frame from
// thread to thread, which cost three times the work of the push itself. One thread carries many
// hundreds of channels.
asio::io_context& publisher_context() {
    // Allocated and never deleted: the detached thread goes on using the context until the process
    // ends, so no static destructor may remove it.
    static auto* ctx = [] {
        auto* c = new asio::io_context(1);
        std::thread([c] {
            // Keeps the context running while no push is active; without it the run could return
            // for lack of work, and later publishers would not start.
            auto work = asio::make_work_guard(*c);
            core::run_guarded(*c);
        }).detach();
        return c;
    }();
    return *ctx;
}

// The caller is suspended, not blocked: it resumes on its own executor when the publisher ends,
// and an exception from the publisher is rethrown there.
core::Task<void> on_publisher_thread(core::Task<void> publisher) {
    co_await asio::co_spawn(publisher_context(), std::move(publisher), asio::use_awaitable);
}

// Units differ here: `end` is in Unix seconds, `started_ms` in Unix milliseconds like the plan's
// `update`.
bool plan_over(const Publication& pub, std::uint64_t started_ms) {
    return unix_seconds() >= pub.end || plan_state(channel_key(pub.app_name, pub.stream_name), pub.plan_id, started_ms) != PlanState::Live;
}

}  // namespace

std::uint64_t unix_seconds() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

std::uint64_t unix_millis() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

std::int64_t pacing_sleep_ms(std::int64_t lead_ms) { return lead_ms >= 21 ? lead_ms - 10 : 0; }

PlanState plan_state(std::string_view key, std::string_view plan_id, std::uint64_t started_ms) {
    auto list = VLIVE_PLAN_LIST().find(key);
    if (!list) return PlanState::Gone;
    return list->read([&](const std::vector<VPlan>& plans) {
        const auto it = std::find_if(plans.begin(), plans.end(), [&](const VPlan& p) { return p.id == plan_id; });
        if (it == plans.end()) return PlanState::Gone;
        // An edit in the very millisecond of the start counts as a change. A plan without `update`
        // stays Live.
        if (it->update && *it->update >= started_ms) return PlanState::Changed;
        return PlanState::Live;
    });
}

void log_stop(const rtmp::PublisherProfile& profile, Stop stop) {
    switch (stop) {
        case Stop::PlanGone:
            ZLOG_AT(Level::INFO, profile.log_target, "stop the broadcast plan due to the plan is not exist");
            break;
        case Stop::PlanChanged:
            ZLOG_AT(Level::INFO, profile.log_target, "stop the broadcast plan due to the plan has been changed");
            break;
        default: break;
    }
}

// What is needed from `pub` is copied, but end_text_ remains a view, so the caller's text must
// outlive the Push.
Push::Push(rtmp::PublisherProfile profile, std::string_view end_text, const Publication& pub,
           std::shared_ptr<rtmp::SharedConnection> conn)
    : profile_(profile),
      end_text_(end_text),
      key_(channel_key(pub.app_name, pub.stream_name)),
      plan_id_(pub.plan_id),
      end_(pub.end),
      conn_(std::move(conn)),
      started_ms_(unix_millis()) {}

// `pub` is held by reference across suspensions and must live until the task finishes. Only
// connecting is retried; a failed write or publish after that gives null.
core::Task<std::unique_ptr<Push>> Push::open(rtmp::PublisherProfile profile, std::string_view end_text,
                                             const Publication& pub, std::vector<rtmp::MetaItem> metadata) {
    const auto target = profile.log_target;
    const std::uint64_t began_ms = unix_millis();
    const std::string address = fmt::format("{}:{}", pub.target.host, pub.target.port);
    ZLOG_AT(Level::INFO, target, "prepare send rtmp connect request to {}", address);
    std::optional<net::TcpStream> stream;
    for (;;) {
        // Attempts go on while the plan lasts, and no longer.
        if (plan_over(pub, began_ms)) co_return nullptr;
        auto attempt = co_await net::TcpStream::connect(pub.target.host, pub.target.port,
                                                        std::chrono::milliseconds(pub.target.connect_timeout_ms));
        if (attempt) {
            ZLOG_AT(Level::INFO, target, "Connected {} successfully!", address);
            stream.emplace(std::move(*attempt));
            break;
        }
        if (attempt.error().timed_out())
            ZLOG_AT(Level::WARN, target, "Connection attempt timed out ： {}", address);
        else
            ZLOG_AT(Level::WARN, target, "Failed to connect: {}, {}", address, attempt.error().text);
        co_await core::sleep_for(std::chrono::milliseconds(pub.target.reconnect_interval_ms));
    }

    const rtmp::Buffer c0c1 = rtmp::make_c0c1();
    auto written = co_await stream->write_all(c0c1, net::TcpStream::Clock::now() + rtmp::kPhaseTimeout);
    if (!written) {
        ZLOG_AT(profile.metadata_error_level, target, "Failed to write to stream: {}", written.error().text);
        co_return nullptr;
    }
    // Shared by the command task and the Push, so neither can destroy the connection while the
    // other still holds it.
    auto conn = std::make_shared<rtmp::SharedConnection>(std::move(*stream));

    auto [tx, rx] = rtmp::make_start_channel();
    // The command task ends right after "START_PUSH" (or without it); nothing waits for its frame.
    auto command = rtmp::sigal_process(profile, std::move(metadata), pub.target.host, pub.app_name, pub.stream_name,
                                       conn, std::move(tx), pub.target.port);
    auto ex = co_await asio::this_coro::executor;
    // Spawned rather than awaited, so that this coroutine can listen on rx meanwhile; an exception
    // then has no awaiting caller and is reported in the handler.
    asio::co_spawn(ex, std::move(command), [](std::exception_ptr e) {
        if (e) core::report_panic(e);
    });
    auto text = co_await rx.receive();
    while (text && *text != rtmp::kStartPush) {
        co_await core::sleep_for(kStartRetry);
        text = co_await rx.receive();
    }
    // The command task ended without the engine's confirmation: nothing is sent on that connection.
    if (!text) co_return nullptr;
    co_return std::make_unique<Push>(profile, end_text, pub, std::move(conn));
}

core::Task<bool> Push::send(rtmp::Buffer message) {
    return rtmp::send_chunk_data(profile_, std::move(message), *conn_);
}

std::optional<Stop> Push::check() {
    // Tested before the plan list, so a plan that is both over and removed counts as EndReached.
    if (unix_seconds() >= end_) {
        ZLOG_AT(Level::INFO, profile_.log_target, "{}", end_text_);
        return Stop::EndReached;
    }
    switch (plan_state(key_, plan_id_, started_ms_)) {
        case PlanState::Gone: log_stop(profile_, Stop::PlanGone); return Stop::PlanGone;
        case PlanState::Changed: log_stop(profile_, Stop::PlanChanged); return Stop::PlanChanged;
        case PlanState::Live: break;
    }
    return std::nullopt;
}

void Push::start_clock() { clock_start_ = SteadyClock::now(); }

std::int64_t Push::elapsed_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - clock_start_).count();
}

void Push::note_lag(std::int64_t late_ms) {
    lag_ms_ = std::max<std::int64_t>(0, late_ms);
    max_lag_ms_ = std::max(max_lag_ms_, lag_ms_);
}

// Due times are computed from the clock's start, not from the previous frame, so sleep errors do
// not add up. A wait that fits one slice returns without calling check(), so callers must do that
// themselves to notice a stop.
core::Task<std::optional<Stop>> Push::pace(std::uint64_t timestamp_ms) {
    if (clock_start_ == SteadyClock::time_point{}) start_clock();  // the first frame is ready now
    last_paced_ms_ = timestamp_ms;
    for (;;) {
        const std::int64_t lead = static_cast<std::int64_t>(timestamp_ms) - elapsed_ms();
        const std::int64_t sleep = pacing_sleep_ms(lead);
        if (sleep == 0) {
            // A lead of -40 is recorded as 40 ms late, a lead of 15 as 0.
            note_lag(-lead);
            co_return std::nullopt;
        }
        // With a lead of 1500 ms, `sleep` is 1490: the first round sleeps 1000 and checks for a
        // stop, the second finds a lead near 500, sleeps about 490 and returns.
        co_await core::sleep_for(std::chrono::milliseconds(std::min(sleep, kLongestSleepMs)));
        if (sleep <= kLongestSleepMs) {
            lag_ms_ = 0;
            co_return std::nullopt;
        }
        auto stop = check();
        if (stop) co_return stop;
    }
}

core::Task<void> Push::close() {
    // An unset clock means that nothing was paced, and elapsed_ms() would then count from the
    // steady clock's epoch.
    if (clock_start_ != SteadyClock::time_point{}) {
        const auto elapsed = elapsed_ms();
        // A stall that a stop ends before the next frame is paced counts too.
        note_lag(elapsed - static_cast<std::int64_t>(last_paced_ms_));
        ZLOG_AT(Level::INFO, profile_.log_target, "push over : media sent up to {} ms in {} ms, at most {} ms late",
                last_paced_ms_, elapsed, max_lag_ms_);
    }
    // Waiting for the mutex lets whoever holds it finish with the connection before it is shut
    // down.
    auto guard = co_await conn_->mutex.lock();
    conn_->stream.shutdown_send();
    conn_->stream.close();
}

// Asks plan_state() directly instead of check(), so the end of the wait is not logged. With 1000
// ms between looks, it may be noticed about a second late.
core::Task<void> Push::hold_channel() {
    while (unix_seconds() < end_ && plan_state(key_, plan_id_, started_ms_) == PlanState::Live)
        co_await core::sleep_for(kHoldCheck);
}

Publishers file_publishers(Mp4Starter start) {
    // `start` stays in the closure and is not moved out, since the same function object may be
    // called for many plans.
    return Publishers{.mp4 = [start = std::move(start)](Publication p) {
                          return on_publisher_thread(publish_mp4(std::move(p), start));
                      },
                      .ts = [](Publication p) { return on_publisher_thread(publish_ts(std::move(p))); }};
}

}  // namespace zeri::vlive
