// Per-file caches of what the readers found: immutable snapshots by the file's path and by the
// identity of the file they were read from, every cache of a store sharing the store's budget of
// bytes. The store's mutex is held for one look-up or insertion, never while a file is read; a
// reader keeps its snapshot alive for as long as it needs it, also after the entry has been
// replaced or let go.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "file_format/file.h"

namespace zeri::file_format {

// What the media caches hold together at most lies between these: a library of any size is
// served within it.
inline constexpr std::size_t kMinMediaCacheBytes = 256ull << 20;
inline constexpr std::size_t kMaxMediaCacheBytes = 4ull << 30;

// The budget of the media caches for a process that may use what its cgroup's `memory_max` (the
// text of the limit file, nullopt without one) allows of the `physical_bytes`: an eighth of it,
// within the bounds above. "max", or a text that is no number of bytes, sets no limit; nor does
// cgroup v1's "unlimited", a number far above any memory.
std::size_t media_cache_budget(std::optional<std::string_view> memory_max, std::uint64_t physical_bytes);

// media_cache_budget() of this process: its cgroup's limit, else the physical memory.
std::size_t process_media_budget();

// The text of a file, nullopt where there is none to read.
using TextReader = std::function<std::optional<std::string>(const std::string& path)>;
// The text of this process's memory limit, by the lines of /proc/self/cgroup (`groups`): cgroup
// v2's memory.max, or under v1 the memory controller's memory.limit_in_bytes (read at the
// controller's mount itself where the group's path is not there, as in a container, which sees
// its own group there). nullopt where neither is found.
std::optional<std::string> memory_limit_text(std::string_view groups, const TextReader& read);

// The entries of several caches under one budget of bytes and in one order of use across them:
// when an insertion passes the budget, the least recently used entries go, of whichever cache,
// until the rest fits (the entry just inserted stays, even alone over the budget).
class SnapshotStore {
public:
    explicit SnapshotStore(std::size_t budget) : budget_(budget) {}
    SnapshotStore(const SnapshotStore&) = delete;
    SnapshotStore& operator=(const SnapshotStore&) = delete;

    // Lets go of the entries of `path` in every cache: the file is gone.
    void drop(const std::string& path);
    // The estimated bytes of the entries held, and how many there are.
    std::size_t bytes() const;
    std::size_t size() const;
    std::size_t budget() const { return budget_; }

private:
    template <class T>
    friend class SnapshotCache;
    using Value = std::shared_ptr<const void>;

    void put(const void* cache, std::string path, const FileIdentity& file, Value value, std::size_t bytes);
    Value get(const void* cache, const std::string& path, const FileIdentity& file);
    std::size_t count(const void* cache) const;
    void clear(const void* cache);

    struct Entry {
        const void* cache;
        std::string path;
        FileIdentity file;
        Value value;
        std::size_t bytes;
    };
    using Order = std::list<Entry>;

    // Under the lock: the entry of `cache` for `path`.
    std::optional<Order::iterator> find(const void* cache, const std::string& path) const;
    // Under the lock: unlinks the entry; its value goes to `released`, freed after the lock.
    void erase(Order::iterator it, std::vector<Value>& released);

    const std::size_t budget_;
    mutable std::mutex mu_;
    Order order_;  // the most recently used first
    // A path's entries, one for each cache that holds one.
    std::unordered_map<std::string, std::vector<Order::iterator>> by_path_;
    std::size_t bytes_ = 0;
};

// The store of the media caches (the TS program tables and segment lists, the MP4 records and
// segment lists), within the budget of this process's memory (its cgroup's limit, else physical).
SnapshotStore& MEDIA_CACHE();

// Bytes a vector holds on the heap.
template <class V>
std::size_t heap_bytes(const std::vector<V>& v) {
    return v.capacity() * sizeof(V);
}

template <class T>
class SnapshotCache {
public:
    // `heap` estimates the bytes a value holds beyond its own size.
    using HeapBytes = std::size_t (*)(const T&);

    SnapshotCache(SnapshotStore& store, HeapBytes heap) : store_(store), heap_(heap) {}
    SnapshotCache(const SnapshotCache&) = delete;
    SnapshotCache& operator=(const SnapshotCache&) = delete;

    // Inserts what was read from the file `file` (as it was before the read), replacing any
    // earlier entry of the path; returns the snapshot stored.
    std::shared_ptr<const T> put(std::string path, const FileIdentity& file, T value) {
        auto snapshot = std::make_shared<const T>(std::move(value));
        store_.put(this, std::move(path), file, snapshot, sizeof(T) + heap_(*snapshot));
        return snapshot;
    }

    // The snapshot of the path when it was read from the file as `file` describes it now; null
    // when there is none, or when it was read from another file or state of it (then let go).
    std::shared_ptr<const T> get(const std::string& path, const FileIdentity& file) {
        return std::static_pointer_cast<const T>(store_.get(this, path, file));
    }

    std::size_t size() const { return store_.count(this); }
    void clear() { store_.clear(this); }

private:
    SnapshotStore& store_;
    HeapBytes heap_;
};

}  // namespace zeri::file_format
