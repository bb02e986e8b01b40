// Memory taken from the system in mappings of its own, charged to a claim on a memory share, and
// given back to the system whole when let go: many small pieces made from it never sit among the
// allocator's own, which would keep their pages until a trim of the whole heap under its locks.
#pragma once
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/memory_share.h"

namespace zeri::core {

// Mappings charged to one claim. Letting them go gives them back to the system and their bytes
// to the claim: a few at once where they are let go, more in the background, a mapping at a time,
// so that no thread is held for long (unmapping holds the process's map lock against page faults).
class PageBlocks {
public:
    struct Block {
        char* bytes;
        std::size_t size;
    };

    explicit PageBlocks(std::shared_ptr<MemoryShare::Claim> claim) : claim_(std::move(claim)) {}
    PageBlocks(PageBlocks&& other) noexcept;
    PageBlocks& operator=(PageBlocks&& other) noexcept;
    PageBlocks(const PageBlocks&) = delete;
    PageBlocks& operator=(const PageBlocks&) = delete;
    ~PageBlocks() { let_go(); }

    // A new mapping of at least `n` bytes, whole pages. Throws OverShare when the claim can not
    // take them (nothing is mapped then).
    Block map(std::size_t n);
    // Lets go of every mapping.
    void let_go();
    // Lets go of the mapping at `index`; later ones keep their indices.
    void let_go(std::size_t index);
    const std::vector<Block>& blocks() const { return blocks_; }
    std::size_t bytes() const { return bytes_; }
    const std::shared_ptr<MemoryShare::Claim>& claim() const { return claim_; }

    // The bytes the background has given back so far, counted as each mapping is unmapped: a
    // test tells by it that an arena went there.
    static std::size_t given_back_in_background();

private:
    std::shared_ptr<MemoryShare::Claim> claim_;
    std::vector<Block> blocks_;  // a let-go one has no bytes
    std::size_t bytes_ = 0;
};

// A bump allocator over such mappings, for the pieces of one piece of work that all go together:
// a piece is never freed alone, only with the arena. What is made in it is never destroyed, so it
// holds nothing that owns memory elsewhere.
class PageArena {
public:
    explicit PageArena(std::shared_ptr<MemoryShare::Claim> claim) : blocks_(std::move(claim)) {}

    // `n` bytes aligned to `align` (a power of two, at most a page). Throws OverShare.
    void* allocate(std::size_t n, std::size_t align);
    template <class T>
    T* allocate_array(std::size_t n) {
        return static_cast<T*>(allocate(n * sizeof(T), alignof(T)));
    }
    // A copy of `text` in the arena.
    std::string_view copy(std::string_view text);
    // Lets go of everything made in it.
    void let_go();
    std::size_t bytes() const { return blocks_.bytes(); }

private:
    PageBlocks blocks_;
    char* next_ = nullptr;
    char* end_ = nullptr;
    std::size_t last_block_ = 0;
};

// Text appended piece by piece into such mappings, never moved once written: a long text grows
// without a copy of what it holds.
class PageText {
public:
    explicit PageText(std::shared_ptr<MemoryShare::Claim> claim) : blocks_(std::move(claim)) {}

    // Throws OverShare.
    void append(std::string_view text);
    PageText& operator+=(std::string_view text) {
        append(text);
        return *this;
    }
    std::size_t size() const { return size_; }
    // The text's pieces in order.
    std::size_t pieces() const { return filled_.size(); }
    std::span<const char> piece(std::size_t i) const { return {blocks_.blocks()[i].bytes, filled_[i]}; }
    // Lets go of a piece that is no longer needed: it is not to be read again.
    void let_go(std::size_t i) { blocks_.let_go(i); }
    // Lets go of the whole text, which is empty then.
    void let_go();
    std::string to_string() const;

private:
    PageBlocks blocks_;
    std::vector<std::size_t> filled_;  // bytes written in each block
    std::size_t size_ = 0;
};

}  // namespace zeri::core
