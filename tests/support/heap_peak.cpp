/*
 * Counts a thread's heap use through the sanitizer's malloc and free hooks. The hooks are
 * installed once and stay; a HeapPeak zeroes the thread-local counters and switches counting on,
 * and its destructor switches it off. The counters belong to the thread, not the object, so
 * HeapPeak objects must not overlap on one thread.
 */
#include "support/heap_peak.h"

#include <cstddef>

// The sanitizer's interface, there when its runtime is linked in.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                         void (*)(const volatile void*)) __attribute__((weak));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void*) __attribute__((weak));

namespace zeri::test {

namespace {

// Per thread, so that other threads' blocks never count; the hooks must not allocate.
thread_local bool counting = false;
thread_local std::int64_t live = 0;
thread_local std::int64_t most = 0;
thread_local std::uint64_t biggest = 0;

void on_malloc(const volatile void*, std::size_t n) {
    if (!counting) return;
    live += static_cast<std::int64_t>(n);
    if (live > most) most = live;
    if (n > biggest) biggest = n;
}

void on_free(const volatile void* p) {
    if (!counting || p == nullptr) return;
    // The free hook receives only the pointer, so the block's size has to be asked for.
    live -= static_cast<std::int64_t>(__sanitizer_get_allocated_size(p));
}

bool install() {
    // Weak symbols have a null address when the runtime is not linked in, so they are tested
    // before the call.
    if (!&__sanitizer_install_malloc_and_free_hooks || !&__sanitizer_get_allocated_size) return false;
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
    return installed;
}

}  // namespace

bool HeapPeak::available() { return install(); }

HeapPeak::HeapPeak() {
    install();
    live = most = 0;
    biggest = 0;
    counting = true;
}

HeapPeak::~HeapPeak() { counting = false; }

std::int64_t HeapPeak::peak() const { return most; }
std::int64_t HeapPeak::now() const { return live; }
std::uint64_t HeapPeak::largest() const { return biggest; }

}  // namespace zeri::test
