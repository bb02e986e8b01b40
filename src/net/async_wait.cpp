#include "net/async_wait.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <vector>

namespace zeri::net::detail {

namespace asio = boost::asio;

namespace {

using Phase = HandBackGate::Phase;

// A context's services are shut down and destroyed newest first: this one, made after the
// context's scheduler, waits for the hand-backs under way while the scheduler is still whole.
class HandBackService : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    explicit HandBackService(asio::execution_context& ctx)
        : asio::execution_context::service(ctx), gate_(std::make_shared<HandBackGate>()) {}

    ~HandBackService() override {
        std::lock_guard lock(gate_->mu);
        gate_->phase = Phase::Gone;
    }

    std::shared_ptr<HandBackGate> gate() const { return gate_; }

private:
    void shutdown() override {
        std::unique_lock lock(gate_->mu);
        gate_->draining = true;
        gate_->idle.wait(lock, [&] { return gate_->busy == 0; });
        gate_->phase = Phase::Closing;
        gate_->closer = std::this_thread::get_id();
    }

    std::shared_ptr<HandBackGate> gate_;
};

asio::execution_context::id HandBackService::id;

}  // namespace

std::shared_ptr<HandBackGate> hand_back_gate(const asio::any_io_executor& ex) {
    asio::execution_context& ctx = asio::query(ex, asio::execution::context);
    return asio::use_service<HandBackService>(ctx).gate();
}

HandBackHold::HandBackHold(std::shared_ptr<HandBackGate> gate) {
    if (!gate) return;
    std::lock_guard lock(gate->mu);
    if (gate->phase == Phase::Open) {
        ++gate->busy;
        counted_ = true;
    } else if (gate->phase == Phase::Gone || gate->closer != std::this_thread::get_id()) {
        return;
    }
    gate_ = std::move(gate);
}

void HandBackHold::release() {
    auto gate = std::move(gate_);
    if (!gate || !std::exchange(counted_, false)) return;
    // Notified under the lock: the waiter may destroy the gate's context as soon as it wakes.
    std::lock_guard lock(gate->mu);
    if (--gate->busy == 0) gate->idle.notify_all();
}

void keep_forever(std::move_only_function<void()> orphan) {
    static std::mutex mu;
    static auto* kept = new std::vector<std::move_only_function<void()>>();
    std::lock_guard lock(mu);
    kept->push_back(std::move(orphan));
}

}  // namespace zeri::net::detail
