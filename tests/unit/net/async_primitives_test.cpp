// The coroutine primitives of net: the async mutex (exclusion across suspension, first come
// first served, on several threads), the closing text channel, blocking work off the caller's
// thread and the hand-back of a parked completion from another thread.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <stdexcept>
#include <thread>

#include "net/async_mutex.h"
#include "net/async_wait.h"
#include "net/blocking.h"
#include "net/text_channel.h"

namespace async_primitives_test {

namespace asio = boost::asio;
using zeri::net::AsyncMutex;
using zeri::net::make_text_channel;
using zeri::net::TextReceiver;
using zeri::net::TextSender;
using namespace std::chrono_literals;

asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(d);
    co_await t.async_wait(asio::use_awaitable);
}

struct Shared {
    AsyncMutex mutex;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    int counter = 0;  // guarded by the mutex only
};

asio::awaitable<void> worker(Shared& s, int rounds) {
    for (int i = 0; i < rounds; ++i) {
        auto guard = co_await s.mutex.lock();
        if (s.inside.fetch_add(1) != 0) s.overlaps.fetch_add(1);
        const int seen = s.counter;
        // Suspended while holding it: another thread runs meanwhile.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        s.counter = seen + 1;
        s.inside.fetch_sub(1);
    }
}

TEST(AsyncMutex, ExcludesAcrossSuspensionOnManyThreads) {
    asio::io_context io;
    Shared s;
    for (int w = 0; w < 8; ++w) asio::co_spawn(io, worker(s, 200), asio::detached);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(s.counter, 8 * 200);
    EXPECT_EQ(s.overlaps.load(), 0);
}

asio::awaitable<void> take_in_turn(AsyncMutex& m, int id, std::vector<int>& order) {
    auto guard = co_await m.lock();
    order.push_back(id);
    co_await pause(2ms);
}

TEST(AsyncMutex, FirstComeFirstServedAndTryLock) {
    asio::io_context io;
    AsyncMutex m;
    std::vector<int> order;
    auto held = m.try_lock();
    ASSERT_TRUE(held.owns());
    EXPECT_FALSE(m.try_lock().owns());
    for (int id = 0; id < 5; ++id) asio::co_spawn(io, take_in_turn(m, id, order), asio::detached);
    io.run_for(20ms);
    EXPECT_TRUE(order.empty()) << "nobody gets it while it is held";
    AsyncMutex::Guard moved = std::move(held);
    EXPECT_FALSE(held.owns());
    moved.unlock();
    io.restart();
    io.run();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(m.try_lock().owns());
}

asio::awaitable<void> drain(TextReceiver rx, std::vector<std::string>& got) {
    for (;;) {
        auto text = co_await rx.receive();
        if (!text) break;
        got.push_back(*text);
    }
    got.push_back("(closed)");
}

asio::awaitable<void> send_all(TextSender tx, std::vector<std::string> texts, std::vector<bool>& results) {
    for (auto& t : texts) {
        const bool sent = co_await tx.send(t);
        results.push_back(sent);
    }
}

TEST(TextChannel, DeliversWhatWasSentBeforeTheClose) {
    asio::io_context io;
    std::vector<std::string> got;
    std::vector<bool> results;
    {
        auto [tx, rx] = make_text_channel(10);
        // The sender is gone before the receiver even asks: the text still comes first.
        asio::co_spawn(io, send_all(std::move(tx), {"START_PUSH"}, results), asio::detached);
        io.run();
        io.restart();
        asio::co_spawn(io, drain(std::move(rx), got), asio::detached);
        io.run();
    }
    EXPECT_EQ(results, std::vector<bool>{true});
    EXPECT_EQ(got, (std::vector<std::string>{"START_PUSH", "(closed)"}));

    // A receiver that waits is woken by the close alone.
    got.clear();
    io.restart();
    auto [tx, rx] = make_text_channel(10);
    asio::co_spawn(io, drain(std::move(rx), got), asio::detached);
    io.run_for(10ms);
    EXPECT_TRUE(got.empty());
    tx.close();
    io.run();
    EXPECT_EQ(got, std::vector<std::string>{"(closed)"});
}

TEST(TextChannel, ASenderWaitsForRoom) {
    asio::io_context io;
    std::vector<bool> results;
    auto [tx, rx] = make_text_channel(2);
    asio::co_spawn(io, send_all(std::move(tx), {"a", "b", "c", "d"}, results), asio::detached);
    io.run_for(10ms);
    EXPECT_EQ(results.size(), 2u) << "two fit, the third waits";
    std::vector<std::string> got;
    asio::co_spawn(io, drain(std::move(rx), got), asio::detached);
    io.restart();
    io.run();
    EXPECT_EQ(results, (std::vector<bool>{true, true, true, true}));
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c", "d", "(closed)"}));
}

TEST(TextChannel, SendingToNobodyFails) {
    asio::io_context io;
    std::vector<bool> results;
    auto [tx, rx] = make_text_channel(1);
    asio::co_spawn(io, send_all(std::move(tx), {"a", "b", "c"}, results), asio::detached);
    io.run_for(10ms);
    ASSERT_EQ(results, std::vector<bool>{true});
    { TextReceiver gone = std::move(rx); }
    io.restart();
    io.run();
    EXPECT_EQ(results, (std::vector<bool>{true, false, false}));
}

// A worker with one thread that awaits blocking work goes on running its other tasks meanwhile.
TEST(RunBlocking, TheAwaitingThreadServesOthersMeanwhile) {
    asio::io_context io;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::optional<int> result;
    std::string fault;
    std::thread::id ran_on;
    bool other_done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        // Named first: g++ 12 destroys a temporary inside co_await twice (here the future's copy).
        auto wait_for_release = [&, released] {
            ran_on = std::this_thread::get_id();
            released.wait();
            return 42;
        };
        result = co_await zeri::net::run_blocking(std::move(wait_for_release));
        try {
            co_await zeri::net::run_blocking([]() -> int { throw std::runtime_error("no file"); });
        } catch (const std::runtime_error& e) {
            fault = e.what();
        }
    }, asio::detached);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        co_await pause(5ms);
        other_done = true;
        release.set_value();
    }, asio::detached);
    io.run();
    EXPECT_TRUE(other_done);
    EXPECT_EQ(result, 42);
    EXPECT_EQ(fault, "no file");
    EXPECT_NE(ran_on, std::this_thread::get_id());
}

// A completion parked for another thread to hand back is work of its executor until the hand-back
// has returned: the executor's run() can not end, and its io_context be destroyed, while that
// thread is still inside the post. Dropped uncalled, it lets the work go.
TEST(Park, AWaitingCompletionIsWorkOfItsExecutorUntilHandedBack) {
    asio::io_context io;
    bool ran = false;
    auto parked = zeri::net::detail::park<int>([&ran](int v) { ran = v == 7; }, io.get_executor());
    io.poll();
    EXPECT_FALSE(io.stopped());  // else a run() would have ended here, with the completion to come
    std::thread([&parked] { parked(7); }).join();
    io.run();  // ends: the hand-back let its work go
    EXPECT_TRUE(ran);

    io.restart();
    {
        auto dropped = zeri::net::detail::park<>([] {}, io.get_executor());
        io.poll();
        EXPECT_FALSE(io.stopped());
    }
    io.run();
    EXPECT_TRUE(io.stopped());
}

// A context torn down while a blocking job of one of its coroutines runs waits for the job's
// hand-back, and the coroutine's frame goes with the context.
TEST(RunBlocking, AContextTornDownWaitsForTheJobsHandBack) {
    auto io = std::make_unique<asio::io_context>();
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> frame_gone{false};
    std::atomic<bool> resumed{false};
    struct Mark {
        std::atomic<bool>& gone;
        ~Mark() { gone = true; }
    };
    asio::co_spawn(*io, [&]() -> asio::awaitable<void> {
        Mark mark{frame_gone};
        auto job = [&started, released] {
            started.set_value();
            released.wait();
        };
        co_await zeri::net::run_blocking(std::move(job));
        resumed = true;
    }, asio::detached);
    std::thread runner([&] { io->run(); });
    started.get_future().wait();
    io->stop();
    runner.join();
    auto torn_down = std::async(std::launch::async, [&] { io.reset(); });
    EXPECT_EQ(torn_down.wait_for(100ms), std::future_status::timeout);  // the job still runs
    release.set_value();
    torn_down.get();
    EXPECT_TRUE(frame_gone);
    EXPECT_FALSE(resumed);
}

// A chain runs its slices one job each, on one thread while nothing else waits for the pool (no
// hop between threads per slice), and hands back once; work queued on the pool meanwhile goes
// first, even with every thread of the pool running a chain that would never end by itself.
TEST(RunChain, StaysOnItsThreadYetLetsQueuedWorkGoFirst) {
    using zeri::net::Pool;
    asio::io_context io;
    std::set<std::thread::id> ran_on;
    int slices = 0;
    std::atomic<bool> release{false};
    bool short_done = false;
    int chains_ended = 0;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        std::move_only_function<bool()> alone = [&] {
            ran_on.insert(std::this_thread::get_id());
            return ++slices == 200;
        };
        co_await zeri::net::run_chain(std::move(alone), Pool::EventDay);
    }, asio::detached);
    io.run();
    EXPECT_EQ(slices, 200);
    EXPECT_EQ(ran_on.size(), 1u);

    // A chain on every thread of the pool, watched from a slice in which all of them met: no first
    // job waits then, so none may move. A next slice posted rather than deferred would now and then
    // be taken by a thread back for work while it waits; each chain is watched until it has seen
    // the others run between two of its slices often enough to make that sure, whether the threads
    // run side by side or, on a busy machine, in turns.
    constexpr int kCrossed = 500;
    io.restart();
    const int threads = static_cast<int>(zeri::net::blocking_threads());
    std::atomic<int> met{0};
    std::atomic<long> ran{0};
    std::atomic<int> watched{0};
    std::atomic<int> moved{0};
    std::atomic<bool> queued{false};
    for (int i = 0; i < threads; ++i) {
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            std::move_only_function<bool()> endless = [&, on = std::thread::id(), seen = 0L, crossed = 0]() mutable {
                if (on == std::thread::id()) {
                    ++met;
                    while (met < threads) std::this_thread::yield();
                    on = std::this_thread::get_id();
                } else if (!queued) {  // the short job may move them
                    if (std::this_thread::get_id() != on) ++moved;
                    if (ran != seen && ++crossed == kCrossed) ++watched;
                }
                seen = ++ran;
                return release.load();
            };
            co_await zeri::net::run_chain(std::move(endless), Pool::EventDay);
            ++chains_ended;
        }, asio::detached);
    }
    asio::steady_timer bound(io);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        while (watched < threads) co_await pause(1ms);
        queued = true;
        // only a bound on a short job that would never come
        bound.expires_after(60s);
        bound.async_wait([&](boost::system::error_code ec) {
            if (!ec) release = true;
        });
        co_await zeri::net::run_blocking([] {}, Pool::EventDay);
        short_done = !release;
        release = true;
    }, asio::detached);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        while (chains_ended < threads) co_await pause(1ms);
        bound.cancel();
    }, asio::detached);
    io.run();
    EXPECT_EQ(moved, 0);
    EXPECT_TRUE(short_done);
    EXPECT_EQ(chains_ended, threads);
}

// A pass stops before its next slice once nobody waits for it; a slice's fault reaches the caller.
TEST(RunSlices, StopsWhenGoneAndPassesFaultsOn) {
    asio::io_context io;
    std::atomic<int> slices{0};
    std::optional<bool> stopped, finished;
    std::string fault;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        std::move_only_function<bool()> endless = [&] { return ++slices > 1000; };
        stopped = co_await zeri::net::run_slices(std::move(endless), zeri::net::Pool::EventDay, [&] { return slices == 5; });
        std::move_only_function<bool()> short_pass = [n = 0]() mutable { return ++n == 3; };
        finished = co_await zeri::net::run_slices(std::move(short_pass), zeri::net::Pool::EventDay, {});
        try {
            std::move_only_function<bool()> failing = []() -> bool { throw std::runtime_error("read error"); };
            co_await zeri::net::run_slices(std::move(failing), zeri::net::Pool::EventDay, {});
        } catch (const std::runtime_error& e) {
            fault = e.what();
        }
    }, asio::detached);
    io.run();
    EXPECT_EQ(stopped, false);
    EXPECT_EQ(slices, 5);
    EXPECT_EQ(finished, true);
    EXPECT_EQ(fault, "read error");
}

// A context torn down while a chain of one of its coroutines goes on ends the chain at its next
// slice, however long it would run, and the teardown then goes on.
TEST(RunChain, AContextTornDownEndsTheChain) {
    auto io = std::make_unique<asio::io_context>();
    std::promise<void> started;
    std::atomic<bool> give_up{false};
    std::atomic<bool> resumed{false};
    asio::co_spawn(*io, [&]() -> asio::awaitable<void> {
        std::move_only_function<bool()> endless = [&, first = true]() mutable {
            if (std::exchange(first, false)) started.set_value();
            return give_up.load();
        };
        co_await zeri::net::run_chain(std::move(endless), zeri::net::Pool::EventDay);
        resumed = true;
    }, asio::detached);
    std::thread runner([&] { io->run(); });
    started.get_future().wait();
    io->stop();
    runner.join();
    auto torn_down = std::async(std::launch::async, [&] { io.reset(); });
    // only a bound on a teardown that would never come
    const bool ended = torn_down.wait_for(60s) == std::future_status::ready;
    give_up = true;
    torn_down.get();
    EXPECT_TRUE(ended);
    EXPECT_FALSE(resumed);
}

// Handed back, or dropped, after its context has gone, a parked completion touches nothing of it.
TEST(Park, AHandBackAfterItsContextHasGoneIsKeptNotRun) {
    auto io = std::make_unique<asio::io_context>();
    bool ran = false;
    auto called = zeri::net::detail::park<int>([&ran](int) { ran = true; }, io->get_executor());
    auto dropped = zeri::net::detail::park<>([&ran] { ran = true; }, io->get_executor());
    io.reset();
    std::thread([&] {
        called(7);
        called = nullptr;
        dropped = nullptr;
    }).join();
    EXPECT_FALSE(ran);
}

}  // namespace async_primitives_test
