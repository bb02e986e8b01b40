// Memory for JSON that is built and dropped within one request.
#pragma once
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/storage_ptr.hpp>
#include <cstddef>

namespace zeri::core {

// A bump allocator whose first block comes from a small per-thread pool: building a reply costs
// no malloc per node and, once the pool is warm, none for the block either. Values made with
// storage() must die before the arena.
class RequestArena {
public:
    static constexpr std::size_t kBlockSize = 16 * 1024;

    RequestArena();
    RequestArena(const RequestArena&) = delete;
    RequestArena& operator=(const RequestArena&) = delete;

    boost::json::storage_ptr storage() { return boost::json::storage_ptr(&resource_); }

private:
    // Declared before the resource: the block goes back to the pool after the resource is gone.
    struct Block {
        unsigned char* bytes;
        Block();
        ~Block();
        Block(const Block&) = delete;
        Block& operator=(const Block&) = delete;
    };
    Block block_;
    boost::json::monotonic_resource resource_;
};

}  // namespace zeri::core
