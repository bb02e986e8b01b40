// A value start-up sets once and everything after only reads (the gateway's configuration).
#pragma once
#include <atomic>
#include <mutex>
#include <optional>
#include <string>

namespace zeri::common {

// Unset until start-up stores it; a second store keeps the first value.
template <class T>
class WriteOnce {
public:
    bool store(T v) {
        std::call_once(once_, [&] {
            value_ = std::move(v);
            set_.store(true, std::memory_order_release);
        });
        return set_.load(std::memory_order_acquire);
    }
    bool is_set() const { return set_.load(std::memory_order_acquire); }
    const T* get() const { return is_set() ? &value_ : nullptr; }
    // The value, or `fallback` while unset.
    T value_or(T fallback) const { return is_set() ? value_ : std::move(fallback); }

private:
    std::once_flag once_;
    std::atomic<bool> set_{false};
    T value_{};
};

}  // namespace zeri::common
