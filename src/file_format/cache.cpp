/*
 * Keeps built values in memory under one byte budget that several caches share. Entries sit in a
 * list with the last used in front, and an index by path leads to the list positions; a cache is
 * known only by its address, so two of them can hold the same path. A lookup brings the file's
 * current identity, and an entry built from a different one is thrown out. The budget is a share
 * of the cgroup limit or the physical memory, whichever is smaller. `find` and `erase` take no
 * lock themselves: their callers hold it.
 */
#include "file_format/cache.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "util/files.h"
#include "util/text.h"

namespace zeri::file_format {

namespace {

// What an entry costs beside its value and its path: the list and map nodes, the control block.
constexpr std::size_t kEntryBytes = 256;

// The limit text of this process's cgroup, nullopt where there is none.
std::optional<std::string> own_memory_max() {
    const auto groups = util::read_file_text("/proc/self/cgroup");
    if (!groups) return std::nullopt;
    return memory_limit_text(*groups, [](const std::string& path) -> std::optional<std::string> {
        auto text = util::read_file_text(path);
        if (!text) return std::nullopt;
        return std::move(*text);
    });
}

// 0 when the system does not tell; the budget then falls to its lower bound.
std::uint64_t physical_memory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    return pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) : 0;
}

}  // namespace

std::optional<std::string> memory_limit_text(std::string_view groups, const TextReader& read) {
    for (auto line : util::split(groups, '\n')) {
        // "hierarchy:controllers:path"; v2 has the one line "0::path".
        if (line.starts_with("0::")) {
            line.remove_prefix(3);
            if (auto text = read(std::string("/sys/fs/cgroup") + std::string(line) + "/memory.max")) return text;
            // A v2 line without a readable limit does not end the search: on a mixed setup another
            // line may name the v1 memory controller.
            continue;
        }
        const auto first = line.find(':');
        const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        const auto controllers = util::split(line.substr(first + 1, second - first - 1), ',');
        if (std::ranges::find(controllers, std::string_view("memory")) == controllers.end()) continue;
        const std::string_view path = line.substr(second + 1);
        const std::string mount = "/sys/fs/cgroup/memory";
        if (auto text = read(mount + std::string(path == "/" ? "" : path) + "/memory.limit_in_bytes")) return text;
        // In a container the path can be the host's and be absent under the mount, so the root of
        // the mount is tried too.
        if (auto text = read(mount + "/memory.limit_in_bytes")) return text;
    }
    return std::nullopt;
}

std::size_t media_cache_budget(std::optional<std::string_view> memory_max, std::uint64_t physical_bytes) {
    std::uint64_t memory = physical_bytes;
    // v2 writes "max" for no limit; that is no number, so the physical memory stands. A number
    // must fill the whole text, and one above the physical memory is cut down to it.
    if (memory_max) {
        std::string_view text = *memory_max;
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
        std::uint64_t limit = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), limit);
        if (!text.empty() && ec == std::errc() && end == text.data() + text.size()) memory = std::min(limit, memory);
    }
    // 8 GiB of memory asks for 1 GiB before the bounds apply.
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(memory / 8, kMinMediaCacheBytes, kMaxMediaCacheBytes));
}

std::size_t process_media_budget() { return media_cache_budget(own_memory_max(), physical_memory()); }

void SnapshotStore::put(const void* cache, std::string path, const FileIdentity& file, Value value,
                        std::size_t bytes) {
    std::vector<Value> released;  // freed after the lock, where one may be the last reference
    // The path counts twice, for the entry and for the index: a value of 1000 bytes with a
    // 20-character path costs 1296.
    bytes += kEntryBytes + 2 * path.size();
    std::lock_guard lock(mu_);
    // Keeps one entry per cache and path; otherwise the old value would stay and count beside the
    // new one.
    if (auto earlier = find(cache, path)) erase(*earlier, released);
    order_.push_front(Entry{cache, std::move(path), file, std::move(value), bytes});
    by_path_[order_.front().path].push_back(order_.begin());
    // The least recently used go until the budget is met, but the entry just added stays even when
    // it alone exceeds it.
    bytes_ += bytes;
    while (bytes_ > budget_ && order_.size() > 1) erase(std::prev(order_.end()), released);
}

SnapshotStore::Value SnapshotStore::get(const void* cache, const std::string& path, const FileIdentity& file) {
    std::vector<Value> released;
    std::lock_guard lock(mu_);
    const auto entry = find(cache, path);
    if (!entry) return nullptr;
    const Order::iterator it = *entry;
    if (it->file != file) {
        erase(it, released);
        return nullptr;
    }
    // Splicing leaves list iterators valid, so the index needs no update.
    order_.splice(order_.begin(), order_, it);
    return it->value;
}

std::optional<SnapshotStore::Order::iterator> SnapshotStore::find(const void* cache, const std::string& path) const {
    auto found = by_path_.find(path);
    if (found == by_path_.end()) return std::nullopt;
    for (auto it : found->second)
        if (it->cache == cache) return it;
    return std::nullopt;
}

void SnapshotStore::drop(const std::string& path) {
    std::vector<Value> released;
    std::lock_guard lock(mu_);
    auto found = by_path_.find(path);
    if (found == by_path_.end()) return;
    // The last erase takes the map node with it.
    const auto entries = found->second;
    for (auto it : entries) erase(it, released);
}

void SnapshotStore::erase(Order::iterator it, std::vector<Value>& released) {
    // The index is cleaned first, while the entry's path can still be read. The value moves to
    // `released`, so the caller frees it after unlocking.
    auto found = by_path_.find(it->path);
    auto& slots = found->second;
    slots.erase(std::ranges::find(slots, it));
    if (slots.empty()) by_path_.erase(found);
    bytes_ -= it->bytes;
    released.push_back(std::move(it->value));
    order_.erase(it);
}

std::size_t SnapshotStore::count(const void* cache) const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::ranges::count(order_, cache, &Entry::cache));
}

void SnapshotStore::clear(const void* cache) {
    std::vector<Value> released;
    std::lock_guard lock(mu_);
    for (auto it = order_.begin(); it != order_.end();) {
        // Taken first, because `erase` makes `it` invalid.
        auto next = std::next(it);
        if (it->cache == cache) erase(it, released);
        it = next;
    }
}

std::size_t SnapshotStore::bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
}

std::size_t SnapshotStore::size() const {
    std::lock_guard lock(mu_);
    return order_.size();
}

// The budget is worked out once, at the first call; a later change of the memory limit is not
// seen.
SnapshotStore& MEDIA_CACHE() {
    // Never destroyed: a build still running on the blocking pool at exit may insert.
    static auto* store = new SnapshotStore(process_media_budget());
    return *store;
}

}  // namespace zeri::file_format
