#include "net/list_reply.h"

#include "core/json.h"
#include "logger/log.h"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "net/blocking.h"
#include "net/latch.h"

namespace zeri::net {
ZLOG_FILE_TARGET()

namespace {
constexpr std::string_view kHead = R"({"code":200,"list":[)";
constexpr std::string_view kTail = "]}";
}  // namespace

void ListItems::add(const boost::json::value& item) {
    if (std::exchange(any_, true)) text_ += ',';
    json::compact_to(text_, item);
}

// The steps and what they made, shared by the reply and the pool's job.
class ListMaking {
public:
    explicit ListMaking(ListStep step) : step_(std::move(step)) {}

    // One step on the reply steps' pool: false when it failed. The job shares the making: it outlives a
    // reply whose client is gone meanwhile.
    static Task<bool> step(std::shared_ptr<ListMaking> making) {
        // Named first: g++ 12 destroys a temporary handed to a coroutine inside co_await twice.
        auto work = [making] {
            const auto r = making->step_(making->items_);
            if (r) making->done_ = *r;
            return r.has_value();
        };
        // A step is one piece: it never waits behind whole-file jobs.
        const bool made = co_await run_blocking(std::move(work), Pool::ReplyStep);
        co_return made;
    }
    bool done() const { return done_; }
    // What the steps made since the last take.
    std::string take() { return std::exchange(items_.text_, std::string()); }

private:
    ListStep step_;
    ListItems items_;
    bool done_ = false;
};

namespace {

// A step started ahead, while the piece before it goes out.
struct Ahead {
    Latch done;
    bool made = false;
};

Task<void> run_ahead(std::shared_ptr<ListMaking> making, std::shared_ptr<Ahead> ahead) {
    try {
        ahead->made = co_await ListMaking::step(std::move(making));
    } catch (const std::exception& e) {
        ZLOG_WARN("a step of the list failed : {}", e.what());
    }
    ahead->done.open();
}

class ListBody final : public BodyStream {
public:
    ListBody(std::shared_ptr<ListMaking> making, std::string first)
        : making_(std::move(making)), first_(std::move(first)) {}

    Task<bool> next(std::string& out) override {
        out.clear();
        if (!first_.empty()) {
            out = std::exchange(first_, std::string());
            co_await start_ahead();
            co_return true;
        }
        // A step that keeps no line of its part of the file makes nothing to send: go on.
        while (out.empty() && !ended_) {
            if (!ahead_) {
                out = kTail;
                ended_ = true;
                break;
            }
            const auto ahead = std::exchange(ahead_, nullptr);
            co_await ahead->done.wait();
            if (!ahead->made) {
                ZLOG_WARN("the list could not be made to its end; the reply is cut off");
                co_return false;
            }
            out = making_->take();
            co_await start_ahead();
        }
        co_return true;
    }

private:
    // The next step runs while this piece goes out; none once the last is made.
    Task<void> start_ahead() {
        if (making_->done()) co_return;
        ahead_ = std::make_shared<Ahead>();
        const auto ex = co_await boost::asio::this_coro::executor;
        boost::asio::co_spawn(ex, run_ahead(making_, ahead_), boost::asio::detached);
    }

    std::shared_ptr<ListMaking> making_;
    std::shared_ptr<Ahead> ahead_;
    std::string first_;
    bool ended_ = false;
};

}  // namespace

Task<Response> reply_list_steps(ListStep step) {
    auto making = std::make_shared<ListMaking>(std::move(step));
    const bool made = co_await ListMaking::step(making);
    if (!made) co_return reply_list(boost::json::array{});
    std::string first(kHead);
    first += making->take();
    if (making->done()) {
        first += kTail;
        co_return reply_text(200, std::move(first), "application/json");
    }
    Response resp = reply_text(200, {}, "application/json");
    resp.stream = std::make_shared<ListBody>(std::move(making), std::move(first));
    co_return resp;
}

}  // namespace zeri::net
