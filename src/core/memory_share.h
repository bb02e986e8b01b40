// A share of the process's memory that work of one kind (the playback statistics) holds together
// at most, however many clients ask for it. Work claims bytes as it grows; a claim that does not
// fit waits in line, holding nothing, and is let in as others give theirs back, in the order the
// claims came, but for small claims that fit in what is free: they go ahead of a waiting claim as
// long as it could not go in anyway for the claims let in before it. Nobody waits while holding
// part of the share, so no two claims can each wait for the other.
#pragma once
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>

namespace zeri::core {

class MemoryShare {
    struct State;

public:
    // A claim on the share: waiting in line until granted, then holding what it takes. Letting
    // it go gives back all it holds, or leaves the line.
    class Claim {
    public:
        ~Claim();
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;

        // Whether it has been let in (it holds its first `want` bytes then).
        bool granted() const;
        // Takes `n` bytes more for its use: from what it was granted and not used yet, else from
        // what the share has free. False, taking nothing, when the share has not enough free.
        bool take(std::size_t n);
        // Gives `n` bytes of its use back.
        void give(std::size_t n);
        // What it uses, and what it holds of the share (its use, or more while it keeps its grant).
        std::size_t used() const;
        std::size_t held() const;
        // It keeps no more than `bytes` of its grant from here on: what it holds above that and
        // its use goes back.
        void keep_at_most(std::size_t bytes);
        // From here on it holds only what it uses: the rest of its grant goes back.
        void keep_only_used();

    private:
        friend class MemoryShare;
        Claim(std::shared_ptr<State> state, std::size_t want) : state_(std::move(state)), grant_(want) {}

        std::shared_ptr<State> state_;
        // under the share's lock
        std::size_t grant_;  // what it asked for, then what it keeps while keeps_grant_
        bool granted_ = false;
        bool passed_ = false;  // let in ahead of claims that came before it
        bool keeps_grant_ = true;
        std::size_t used_ = 0;
        std::size_t held_ = 0;
    };

    explicit MemoryShare(std::size_t bytes);
    MemoryShare(const MemoryShare&) = delete;
    MemoryShare& operator=(const MemoryShare&) = delete;

    // The bound, and what all claims hold of it now.
    std::size_t bytes() const { return bytes_; }
    std::size_t held() const;
    // Claims waiting in line.
    std::size_t waiting() const;
    // The largest claim that may go ahead of waiting ones, and what those that go ahead may hold
    // together as they are let in.
    std::size_t small() const { return bytes_ / kSmallPart; }
    std::size_t room_for_small() const { return 2 * small(); }

    // A claim of `want` bytes (at most the whole share): granted at once when nobody waits
    // before it and they are free, or when it is small and may go ahead, else in line.
    std::shared_ptr<Claim> ask(std::size_t want);

    // A claim of at most this part of the share is small.
    static constexpr std::size_t kSmallPart = 16;

private:
    const std::size_t bytes_;
    std::shared_ptr<State> state_;
};

// Thrown by what grows a claim (see PageArena) when the share has not enough free: `needed` is
// what the claim's use would have come to.
struct OverShare : std::exception {
    explicit OverShare(std::size_t n) : needed(n) {}
    const char* what() const noexcept override { return "the memory share is used up"; }
    std::size_t needed;
};

}  // namespace zeri::core
