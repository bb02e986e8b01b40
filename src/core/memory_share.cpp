#include "core/memory_share.h"

#include <algorithm>

namespace zeri::core {

struct MemoryShare::State {
    explicit State(std::size_t b) : bytes(b) {}

    // Lets in the claims at the head of the line that fit now, in their order: one that does
    // not fit keeps those behind it waiting, so a large claim is not passed over for ever.
    void let_in() {
        while (!line.empty()) {
            Claim* next = line.front();
            if (next->want_ > bytes - held) return;
            held += next->want_;
            next->held_ = next->want_;
            next->granted_ = true;
            line.pop_front();
        }
    }

    // Under the lock: gives back what `c` holds above what it must keep.
    void shrink(Claim& c) {
        const std::size_t keep = c.keeps_grant_ ? std::max(c.used_, c.want_) : c.used_;
        if (c.held_ <= keep) return;
        held -= c.held_ - keep;
        c.held_ = keep;
        let_in();
    }

    const std::size_t bytes;
    mutable std::mutex mu;
    std::size_t held = 0;
    std::deque<Claim*> line;
};

MemoryShare::MemoryShare(std::size_t bytes) : bytes_(bytes), state_(std::make_shared<State>(bytes)) {}

std::size_t MemoryShare::held() const {
    std::lock_guard lock(state_->mu);
    return state_->held;
}

std::size_t MemoryShare::waiting() const {
    std::lock_guard lock(state_->mu);
    return state_->line.size();
}

std::shared_ptr<MemoryShare::Claim> MemoryShare::ask(std::size_t want) {
    std::shared_ptr<Claim> claim(new Claim(state_, std::min(want, bytes_)));
    std::lock_guard lock(state_->mu);
    state_->line.push_back(claim.get());
    state_->let_in();
    return claim;
}

MemoryShare::Claim::~Claim() {
    std::lock_guard lock(state_->mu);
    if (!granted_) {
        auto& line = state_->line;
        line.erase(std::find(line.begin(), line.end(), this));
    } else {
        state_->held -= held_;
    }
    state_->let_in();
}

bool MemoryShare::Claim::granted() const {
    std::lock_guard lock(state_->mu);
    return granted_;
}

bool MemoryShare::Claim::take(std::size_t n) {
    std::lock_guard lock(state_->mu);
    if (!granted_) return false;
    if (n <= held_ - used_) {
        used_ += n;
        return true;
    }
    const std::size_t more = n - (held_ - used_);
    if (more > state_->bytes - state_->held) return false;
    state_->held += more;
    held_ += more;
    used_ += n;
    return true;
}

void MemoryShare::Claim::give(std::size_t n) {
    std::lock_guard lock(state_->mu);
    used_ -= std::min(n, used_);
    state_->shrink(*this);
}

std::size_t MemoryShare::Claim::used() const {
    std::lock_guard lock(state_->mu);
    return used_;
}

std::size_t MemoryShare::Claim::held() const {
    std::lock_guard lock(state_->mu);
    return held_;
}

void MemoryShare::Claim::keep_only_used() {
    std::lock_guard lock(state_->mu);
    keeps_grant_ = false;
    state_->shrink(*this);
}

}  // namespace zeri::core
