#include "core/arena.h"

#include <memory>
#include <vector>

namespace zeri::core {

namespace {

// Blocks are taken and given back by the same thread in the common case; a request that moved
// threads simply leaves its block in the other thread's pool.
constexpr std::size_t kPoolLimit = 16;

struct Pool {
    std::vector<std::unique_ptr<unsigned char[]>> free;
    Pool() { free.reserve(kPoolLimit); }  // giving a block back never allocates
};

Pool& pool() {
    thread_local Pool p;
    return p;
}

}  // namespace

RequestArena::Block::Block() {
    auto& free = pool().free;
    if (free.empty()) {
        bytes = new unsigned char[kBlockSize];
    } else {
        bytes = free.back().release();
        free.pop_back();
    }
}

RequestArena::Block::~Block() {
    auto& free = pool().free;
    if (free.size() < kPoolLimit)
        free.emplace_back(bytes);
    else
        delete[] bytes;
}

RequestArena::RequestArena() : resource_(block_.bytes, kBlockSize) {}

}  // namespace zeri::core
