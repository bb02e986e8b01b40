// A process-wide cache of what the readers made of a file, by path. The mutex is held for one map
// operation only; readers get an immutable snapshot that stays valid while a later parse replaces
// the entry, so no lock is held across file reads or the work done with it.
#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace zeri::file_format {

template <class T>
class SnapshotMap {
public:
    // Stores the value under the key, replacing any earlier one; returns the stored snapshot.
    std::shared_ptr<const T> put(std::string key, T value) {
        auto snapshot = std::make_shared<const T>(std::move(value));
        std::shared_ptr<const T> replaced;  // freed after the lock
        std::lock_guard lock(mu_);
        auto [it, inserted] = map_.try_emplace(std::move(key), snapshot);
        if (!inserted) replaced = std::exchange(it->second, snapshot);
        return snapshot;
    }

    // Null when the key has none.
    std::shared_ptr<const T> get(const std::string& key) const {
        std::lock_guard lock(mu_);
        auto it = map_.find(key);
        return it == map_.end() ? nullptr : it->second;
    }

    void clear() {
        std::unordered_map<std::string, std::shared_ptr<const T>> gone;
        std::lock_guard lock(mu_);
        gone.swap(map_);
    }

private:
    mutable std::mutex mu_;
    std::unordered_map<std::string, std::shared_ptr<const T>> map_;
};

}  // namespace zeri::file_format
