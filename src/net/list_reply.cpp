#include "net/list_reply.h"

#include "core/json.h"
#include "logger/log.h"
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "net/blocking.h"

namespace zeri::net {
ZLOG_FILE_TARGET()

namespace {
constexpr std::string_view kHead = R"({"code":200,"list":[)";
constexpr std::string_view kTail = "]}";
// Whitespace between two items: no list changes, yet a reader that waits for a sign of life (a
// relay with an idle limit) sees one.
constexpr std::string_view kAlive = " ";
constexpr auto kAliveAfter = std::chrono::seconds(1);
}  // namespace

void ListItems::add(const boost::json::value& item) {
    if (std::exchange(any_, true)) text_ += ',';
    json::compact_to(text_, item);
}

// The steps and what they made, shared by the reply and the pool's job.
class ListMaking {
public:
    ListMaking(ListStep step, std::function<bool()> client_left, std::function<bool()> head_first)
        : step_(std::move(step)), client_left_(std::move(client_left)), head_first_(std::move(head_first)) {
        items_.making_ = this;
    }
    ListMaking(const ListMaking&) = delete;
    ListMaking& operator=(const ListMaking&) = delete;

    // One step on `pool`: false when it failed. The job shares the making: it outlives a reply
    // whose client is gone meanwhile. `chain`: a step that makes nothing to send, with the next
    // one due on the same pool, goes straight on to it there (see run_chain), its reply's turn
    // not taken between them: a run of nothing in a file costs a hop per step otherwise.
    static Task<bool> step(std::shared_ptr<ListMaking> making, Pool pool, bool chain = false) {
        auto made = std::make_shared<bool>(false);
        // Named first: g++ 12 destroys a temporary handed to a coroutine inside co_await twice.
        std::move_only_function<bool()> work = [making, made, pool, chain] {
            *made = making->run_step();
            return !(chain && *made && making->goes_on_quietly(pool));
        };
        co_await run_chain(std::move(work), pool);
        co_return *made;
    }
    bool done() const { return done_; }
    // The first step was left to run after the head (see head_first and ListItems::run_later).
    bool opening_deferred() const { return opening_deferred_; }
    // The last step went through part of the opening only (see ListItems::opening_goes_on).
    bool opening_goes_on() const { return items_.opening_more_; }
    // What the steps made since the last take.
    std::string take() { return std::exchange(items_.text_, std::string()); }
    // The reply is over, or never to be: any step still running is for nobody.
    void drop() { dropped_ = true; }
    bool gone() const { return dropped_ || (client_left_ && client_left_()); }

private:
    // The step itself: false when it failed or its client has gone.
    bool run_step() {
        ListItems& items = items_;
        // between two slices of a pass: nobody waits for the next one any more
        if (gone()) return false;
        // Asked here, on the pool, with the first step: it may look at a file.
        if (const auto head_first = std::exchange(head_first_, nullptr)) {
            if (head_first()) {
                opening_deferred_ = true;
                return true;
            }
            items.may_take_long_ = false;
        }
        items.opening_more_ = false;
        const auto r = step_(items);
        items.may_take_long_ = true;
        if (std::exchange(items.later_, false)) {
            opening_deferred_ = true;
            return true;
        }
        if (r) done_ = *r;
        return r.has_value();
    }

    // The step made nothing to send, the list is not over, and the next step is due on `pool`.
    // Only the first step, never chained, may leave the opening for later.
    bool goes_on_quietly(Pool pool) const {
        if (done_ || !items_.text_.empty()) return false;
        return pool == (items_.opening_more_ ? Pool::EventDay : Pool::ReplyStep);
    }

    ListStep step_;
    std::function<bool()> client_left_;
    std::function<bool()> head_first_;
    ListItems items_;
    bool done_ = false;
    bool opening_deferred_ = false;
    std::atomic<bool> dropped_{false};
};

bool ListItems::client_gone() const { return making_ && making_->gone(); }

namespace {

// A step started ahead, while the piece before it goes out. It runs on the connection's
// worker, a single thread, as the body's reads do: the flag and the wake need no lock.
struct Ahead {
    explicit Ahead(const boost::asio::any_io_executor& ex) : wake(ex) {}
    boost::asio::steady_timer wake;  // cancelled once the step has ended
    bool finished = false;
    bool made = false;
};

Task<void> run_ahead(std::shared_ptr<ListMaking> making, std::shared_ptr<Ahead> ahead, Pool pool) {
    try {
        ahead->made = co_await ListMaking::step(std::move(making), pool, true);
    } catch (const std::exception& e) {
        ZLOG_WARN("a step of the list failed : {}", e.what());
    }
    ahead->finished = true;
    ahead->wake.cancel();
}

class ListBody final : public BodyStream {
public:
    // `opening`: the first step is still to run, after the head.
    ListBody(std::shared_ptr<ListMaking> making, std::string first, bool opening = false)
        : making_(std::move(making)), first_(std::move(first)), opening_(opening) {}
    ~ListBody() override { making_->drop(); }
    ListBody(const ListBody&) = delete;
    ListBody& operator=(const ListBody&) = delete;

    Task<bool> next(std::string& out) override {
        out.clear();
        if (!first_.empty()) {
            out = std::exchange(first_, std::string());
            co_await start_ahead(opening_ ? Pool::EventDay : Pool::ReplyStep);
            co_return true;
        }
        const auto alive_at = std::chrono::steady_clock::now() + kAliveAfter;
        // A step that keeps no line of its part of the file makes nothing to send: go on.
        while (out.empty() && !ended_) {
            if (!ahead_) {
                out = kTail;
                ended_ = true;
                break;
            }
            if (const auto ahead = ahead_; !ahead->finished) {
                if (std::chrono::steady_clock::now() >= alive_at) {
                    out = kAlive;
                    break;
                }
                ahead->wake.expires_at(alive_at);
                co_await ahead->wake.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
                continue;
            }
            const auto ahead = std::exchange(ahead_, nullptr);
            // an opening that fails lists nothing, as it would before the head; one stopped because
            // its client left ends cut off, never as a list a client could take for the day's
            if (!ahead->made && std::exchange(opening_, false)) {
                if (making_->gone()) co_return false;
                out = kTail;
                ended_ = true;
                break;
            }
            if (!ahead->made) {
                // A step stopped because its client left is no failure to report.
                if (!making_->gone()) ZLOG_WARN("the list could not be made to its end; the reply is cut off");
                co_return false;
            }
            opening_ = making_->opening_goes_on();
            out = making_->take();
            co_await start_ahead(opening_ ? Pool::EventDay : Pool::ReplyStep);
        }
        co_return true;
    }

private:
    // The next step runs while this piece goes out; none once the last is made.
    Task<void> start_ahead(Pool pool) {
        if (making_->done()) co_return;
        const auto ex = co_await boost::asio::this_coro::executor;
        ahead_ = std::make_shared<Ahead>(ex);
        boost::asio::co_spawn(ex, run_ahead(making_, ahead_, pool), boost::asio::detached);
    }

    std::shared_ptr<ListMaking> making_;
    std::shared_ptr<Ahead> ahead_;
    std::string first_;
    bool opening_;
    bool ended_ = false;
};

}  // namespace

namespace {
// Drops the making unless a reply took it over: a handler torn down while its first step runs
// leaves that step to nobody.
struct DropUnlessTaken {
    std::shared_ptr<ListMaking> making;
    ~DropUnlessTaken() {
        if (making) making->drop();
    }
};

// A list whose body is made as it goes out.
Response streamed(std::shared_ptr<BodyStream> body) {
    Response resp = reply_text(200, {}, "application/json");
    resp.stream = std::move(body);
    return resp;
}
}  // namespace

Task<Response> reply_list_steps(ListStep step, std::function<bool()> client_left, std::function<bool()> head_first) {
    // A first step judged short runs behind no long one; one not judged may read a long file.
    const Pool opening = head_first ? Pool::Opening : Pool::EventDay;
    auto making = std::make_shared<ListMaking>(std::move(step), std::move(client_left), std::move(head_first));
    DropUnlessTaken guard{making};
    // The first step opens what the list is read from, perhaps through a whole file.
    const bool made = co_await ListMaking::step(making, opening);
    if (making->opening_deferred() || (made && making->opening_goes_on())) {
        guard.making = nullptr;
        co_return streamed(std::make_shared<ListBody>(std::move(making), std::string(kHead), true));
    }
    if (!made) {
        if (making->gone()) co_return reply_none();
        co_return reply_list(boost::json::array{});
    }
    std::string first(kHead);
    first += making->take();
    if (making->done()) {
        first += kTail;
        co_return reply_text(200, std::move(first), "application/json");
    }
    guard.making = nullptr;
    co_return streamed(std::make_shared<ListBody>(std::move(making), std::move(first)));
}

}  // namespace zeri::net
