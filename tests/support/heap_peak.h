// How far the calling thread's heap grows while something runs, counted block by block through
// the address sanitizer's allocation hooks (the tests run under it; without it nothing is counted).
#pragma once
#include <cstdint>

namespace zeri::test {

class HeapPeak {
public:
    // Whether blocks can be counted: the sanitizer's runtime is linked in.
    static bool available();
    // Counts from now on, on this thread only.
    HeapPeak();
    ~HeapPeak();
    HeapPeak(const HeapPeak&) = delete;
    HeapPeak& operator=(const HeapPeak&) = delete;

    // The most the thread's live blocks came to above what they were at the start, in bytes.
    std::int64_t peak() const;
    // Where they are now, against the start (below 0 when older blocks were freed).
    std::int64_t now() const;
    // The largest single block asked for.
    std::uint64_t largest() const;
};

}  // namespace zeri::test
