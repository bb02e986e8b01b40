// Exchanges that wait for a device's answer, keyed by their Call-ID, behind a lock of their own.
// The lock is held for one step of the table and never across I/O or a suspension; the functions
// handed in run under it, so they do no I/O and take no lock but a leaf one (a lock under which
// nothing else is taken).
#pragma once
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zeri::gb28181::common {

template <class T>
class CallTable {
public:
    // Records `value` under `call_id`, in place of what was there.
    void put(std::string call_id, T value) {
        std::lock_guard lock(mu_);
        calls_.insert_or_assign(std::move(call_id), std::move(value));
    }

    bool contains(std::string_view call_id) const {
        std::lock_guard lock(mu_);
        return calls_.find(call_id) != calls_.end();
    }

    // A copy of the entry.
    std::optional<T> find(std::string_view call_id) const {
        std::lock_guard lock(mu_);
        auto it = calls_.find(call_id);
        if (it == calls_.end()) return std::nullopt;
        return it->second;
    }

    // The first entry, by Call-ID, for which `pred` holds, with its Call-ID.
    template <class Pred>
    std::optional<std::pair<std::string, T>> find_first(Pred&& pred) const {
        std::lock_guard lock(mu_);
        for (const auto& [id, value] : calls_)
            if (pred(std::as_const(value))) return std::pair{id, value};
        return std::nullopt;
    }

    // Runs `edit` on the entry; false when there is none.
    template <class Edit>
    bool update(std::string_view call_id, Edit&& edit) {
        std::lock_guard lock(mu_);
        auto it = calls_.find(call_id);
        if (it == calls_.end()) return false;
        edit(it->second);
        return true;
    }

    // Removes the entry and gives it, when `pred` holds for it (an expiry, a check of its peer).
    // `release` runs on it first, in the same step: what the entry holds goes back before anyone
    // can find the entry gone.
    template <class Pred, class Release>
    std::optional<T> take_if(std::string_view call_id, Pred&& pred, Release&& release) {
        std::optional<T> out;
        {
            std::lock_guard lock(mu_);
            auto it = calls_.find(call_id);
            if (it == calls_.end() || !pred(std::as_const(it->second))) return std::nullopt;
            release(std::as_const(it->second));
            out.emplace(std::move(it->second));
            calls_.erase(it);
        }
        if (const auto seen = taken_seen_.load()) seen(call_id);
        return out;
    }

    template <class Pred>
    std::optional<T> take_if(std::string_view call_id, Pred&& pred) {
        return take_if(call_id, std::forward<Pred>(pred), [](const T&) {});
    }

    std::optional<T> take(std::string_view call_id) {
        return take_if(call_id, [](const T&) { return true; });
    }

    // For tests: told the Call-ID of each entry a table of this kind gives up, once the step that
    // took it is over and before its taker goes on, to see what the taker leaves to whoever finds
    // the entry gone.
    using TakenSeen = void (*)(std::string_view call_id);
    static void see_taken(TakenSeen seen) { taken_seen_.store(seen); }

private:
    static inline std::atomic<TakenSeen> taken_seen_{nullptr};
    mutable std::mutex mu_;
    std::map<std::string, T, std::less<>> calls_;
};

}  // namespace zeri::gb28181::common
