#include "core/page_arena.h"

#include <pthread.h>
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "core/runtime.h"

namespace zeri::core {

namespace {

constexpr std::size_t kPage = 4096;
// Let go of where it happens; more goes to the background.
constexpr std::size_t kAtOnce = std::size_t{4} << 20;
// The largest mapping a run of small pieces takes; larger pieces get one of their own.
constexpr std::size_t kLargestBlock = std::size_t{1} << 20;

std::size_t whole_pages(std::size_t n) { return (n + kPage - 1) / kPage * kPage; }

void unmap(const PageBlocks::Block& b) {
    // the place may be the allocator's again: its shadow is to say nothing of ours
    ASAN_UNPOISON_MEMORY_REGION(b.bytes, b.size);
    ::munmap(b.bytes, b.size);
}

// Unmaps what it is handed a mapping at a time and gives each one's bytes back to its claim.
class Releaser {
public:
    void hand(std::vector<PageBlocks::Block> blocks, std::shared_ptr<MemoryShare::Claim> claim) {
        {
            std::lock_guard lock(mu_);
            for (const auto& b : blocks)
                if (b.size > 0) queue_.emplace_back(b, claim);
            if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        }
        wake_.notify_one();
    }

    std::size_t given_back() const { return given_back_.load(std::memory_order_relaxed); }

private:
    void run() {
        // named, so that a look at the process's threads tells it apart
        pthread_setname_np(pthread_self(), "zeri-release");
        std::unique_lock lock(mu_);
        for (;;) {
            wake_.wait(lock, [&] { return !queue_.empty(); });
            auto [block, claim] = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            try {
                unmap(block);
                given_back_.fetch_add(block.size, std::memory_order_relaxed);
                claim->give(block.size);
                claim.reset();
            } catch (...) {
                report_panic(std::current_exception());
            }
            lock.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable wake_;
    std::deque<std::pair<PageBlocks::Block, std::shared_ptr<MemoryShare::Claim>>> queue_;
    std::thread thread_;
    std::atomic<std::size_t> given_back_{0};
};

Releaser& releaser() {
    // Never destroyed: mappings may still be let go while the process exits.
    static auto* r = new Releaser;
    return *r;
}

}  // namespace

std::size_t PageBlocks::given_back_in_background() { return releaser().given_back(); }

PageBlocks::PageBlocks(PageBlocks&& other) noexcept
    : claim_(std::move(other.claim_)), blocks_(std::move(other.blocks_)), bytes_(std::exchange(other.bytes_, 0)) {
    other.blocks_.clear();
}

PageBlocks& PageBlocks::operator=(PageBlocks&& other) noexcept {
    if (this != &other) {
        let_go();
        claim_ = std::move(other.claim_);
        blocks_ = std::move(other.blocks_);
        other.blocks_.clear();
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

PageBlocks::Block PageBlocks::map(std::size_t n) {
    const std::size_t size = whole_pages(std::max<std::size_t>(n, 1));
    if (!claim_->take(size)) throw OverShare(claim_->used() + size);
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        claim_->give(size);
        throw std::bad_alloc();
    }
    try {
        blocks_.push_back({static_cast<char*>(p), size});
    } catch (...) {
        ::munmap(p, size);
        claim_->give(size);
        throw;
    }
    bytes_ += size;
    // an arena's pieces are let in as they are handed out, so a read past one is caught in tests
    ASAN_POISON_MEMORY_REGION(p, size);
    return blocks_.back();
}

void PageBlocks::let_go() {
    if (blocks_.empty()) return;
    if (bytes_ <= kAtOnce) {
        for (const auto& b : blocks_)
            if (b.size > 0) unmap(b);
        claim_->give(bytes_);
    } else {
        releaser().hand(std::move(blocks_), claim_);
    }
    blocks_.clear();
    bytes_ = 0;
}

void PageBlocks::let_go(std::size_t index) {
    Block& b = blocks_[index];
    if (b.size == 0) return;
    unmap(b);
    claim_->give(b.size);
    bytes_ -= b.size;
    b = {nullptr, 0};
}

void* PageArena::allocate(std::size_t n, std::size_t align) {
    auto at = reinterpret_cast<std::uintptr_t>(next_);
    at = (at + align - 1) & ~(std::uintptr_t{align} - 1);
    if (next_ && at + n <= reinterpret_cast<std::uintptr_t>(end_)) {
        next_ = reinterpret_cast<char*>(at + n);
        ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void*>(at), n);
        return reinterpret_cast<void*>(at);
    }
    // A large piece has a mapping of its own, so the one under way is not left half used.
    if (n > kLargestBlock / 4) {
        char* own = blocks_.map(n).bytes;
        ASAN_UNPOISON_MEMORY_REGION(own, n);
        return own;
    }
    // Mappings grow from 64 KiB: a small day takes little, a busy one few mappings.
    const std::size_t size = std::min(kLargestBlock, (std::size_t{64} << 10) << std::min<std::size_t>(last_block_, 4));
    const auto block = blocks_.map(std::max(size, n));
    ++last_block_;
    next_ = block.bytes + n;
    end_ = block.bytes + block.size;
    ASAN_UNPOISON_MEMORY_REGION(block.bytes, n);
    return block.bytes;
}

std::string_view PageArena::copy(std::string_view text) {
    if (text.empty()) return {};
    auto* to = static_cast<char*>(allocate(text.size(), 1));
    std::memcpy(to, text.data(), text.size());
    return {to, text.size()};
}

void PageArena::let_go() {
    blocks_.let_go();
    next_ = end_ = nullptr;
    last_block_ = 0;
}

void PageText::append(std::string_view text) {
    while (!text.empty()) {
        if (filled_.empty() || filled_.back() == blocks_.blocks().back().size) {
            // from 16 KiB: most answers are short, a busy day's run to hundreds of megabytes
            const std::size_t size = std::min(kLargestBlock, (std::size_t{16} << 10) << std::min<std::size_t>(filled_.size(), 6));
            filled_.reserve(filled_.size() + 1);
            blocks_.map(size);
            filled_.push_back(0);
        }
        const auto& block = blocks_.blocks().back();
        const std::size_t n = std::min(text.size(), block.size - filled_.back());
        ASAN_UNPOISON_MEMORY_REGION(block.bytes + filled_.back(), n);
        std::memcpy(block.bytes + filled_.back(), text.data(), n);
        filled_.back() += n;
        size_ += n;
        text.remove_prefix(n);
    }
}

void PageText::let_go() {
    blocks_.let_go();
    filled_.clear();
    size_ = 0;
}

std::string PageText::to_string() const {
    std::string out;
    out.reserve(size_);
    for (std::size_t i = 0; i < filled_.size(); ++i) out.append(piece(i).data(), piece(i).size());
    return out;
}

}  // namespace zeri::core
