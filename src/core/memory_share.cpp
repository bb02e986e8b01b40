#include "core/memory_share.h"

#include <algorithm>
#include <iterator>

namespace zeri::core {

struct MemoryShare::State {
    explicit State(std::size_t b) : bytes(b) {}

    // Lets in the claims at the head of the line that fit now, in their order. When the head does
    // not fit, small claims behind it that do go ahead, but only while the head waits for the
    // claims let in in order: once those leave it room, it waits for the few that went ahead
    // alone, and none more go, so it gets its turn however many small ones keep coming.
    void let_in() {
        while (!line.empty() && line.front()->grant_ <= bytes - held) {
            grant(*line.front(), false);
            line.pop_front();
        }
        if (line.empty() || line.front()->grant_ <= bytes - (held - passed_held)) return;
        const std::size_t small = bytes / kSmallPart, room = 2 * small;  // as small(), room_for_small()
        for (auto it = std::next(line.begin()); it != line.end();) {
            Claim& c = **it;
            if (c.grant_ <= small && c.grant_ <= bytes - held && passed_held + c.grant_ <= room) {
                grant(c, true);
                it = line.erase(it);
            } else {
                ++it;
            }
        }
    }

    void grant(Claim& c, bool passed) {
        c.granted_ = true;
        c.passed_ = passed;
        add(c, c.grant_);
    }

    // Under the lock: `c` holds `n` bytes more.
    void add(Claim& c, std::size_t n) {
        held += n;
        c.held_ += n;
        if (c.passed_) passed_held += n;
    }

    // Under the lock: `c` holds `n` bytes less.
    void remove(Claim& c, std::size_t n) {
        held -= n;
        c.held_ -= n;
        if (c.passed_) passed_held -= n;
    }

    // Under the lock: gives back what `c` holds above what it must keep.
    void shrink(Claim& c) {
        const std::size_t keep = c.keeps_grant_ ? std::max(c.used_, c.grant_) : c.used_;
        if (c.held_ <= keep) return;
        remove(c, c.held_ - keep);
        let_in();
    }

    const std::size_t bytes;
    mutable std::mutex mu;
    std::size_t held = 0;
    std::size_t passed_held = 0;  // by the claims let in ahead of others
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
        state_->remove(*this, held_);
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
    state_->add(*this, more);
    used_ += n;
    // one let in in its turn that grows puts the head further from its turn: small ones may go
    // ahead now, not at the next release
    if (!passed_) state_->let_in();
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

void MemoryShare::Claim::keep_at_most(std::size_t bytes) {
    std::lock_guard lock(state_->mu);
    grant_ = std::min(grant_, bytes);
    if (granted_) state_->shrink(*this);
    else state_->let_in();
}

void MemoryShare::Claim::keep_only_used() {
    std::lock_guard lock(state_->mu);
    keeps_grant_ = false;
    state_->shrink(*this);
}

}  // namespace zeri::core
