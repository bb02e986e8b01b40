// Per-file caches of what the readers found: a map from the file's path to an immutable snapshot.
// The mutex is held for one look-up or one insertion, never while a file is read; a reader keeps
// its snapshot alive for as long as it needs it, also after the entry has been replaced.
#pragma once
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace zeri::file_format {

template <class T>
class SnapshotCache {
public:
    // Inserts, replacing any earlier entry of the same path; returns the snapshot stored.
    std::shared_ptr<const T> put(std::string path, T value) {
        auto snapshot = std::make_shared<const T>(std::move(value));
        auto stored = snapshot;
        std::lock_guard lock(mu_);
        // The replaced snapshot is released after the lock, when it may be the last reference.
        entries_[std::move(path)].swap(snapshot);
        return stored;
    }

    // The cached snapshot, or null.
    std::shared_ptr<const T> get(const std::string& path) const {
        std::lock_guard lock(mu_);
        auto it = entries_.find(path);
        return it == entries_.end() ? nullptr : it->second;
    }

    std::size_t size() const {
        std::lock_guard lock(mu_);
        return entries_.size();
    }

    void clear() {
        decltype(entries_) old;
        std::lock_guard lock(mu_);
        old.swap(entries_);
    }

private:
    mutable std::mutex mu_;
    std::unordered_map<std::string, std::shared_ptr<const T>> entries_;
};

}  // namespace zeri::file_format
