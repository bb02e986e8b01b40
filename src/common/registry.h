// The application registries: name -> parsed application document.
#pragma once
#include <atomic>
#include <cstdint>
#include <boost/json.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace zeri::common {

// A map behind a reader-writer lock. The lock is held for one operation and never across a
// suspension point. Each entry is an immutable document shared with its readers: an edit puts a
// changed copy in its place, so a reader keeps the version it took for as long as it needs it.
class AppRegistry {
public:
    // An object value; never changed once in the registry.
    using Doc = std::shared_ptr<const boost::json::value>;

    void insert(const std::string& name, boost::json::object doc);
    bool remove(const std::string& name);
    std::optional<boost::json::object> get(const std::string& name) const;
    // The current version (the hot callback routes); null when there is none. Each thread reads
    // its own copy of a version, made once: the callbacks of several threads then share no
    // counter or lock while the registry does not change.
    Doc find(const std::string& name) const;
    bool contains(const std::string& name) const;
    std::vector<std::string> names() const;
    // Copy of every entry, in name order.
    std::vector<std::pair<std::string, boost::json::object>> snapshot() const;
    // Runs `fn` on a copy of one entry under the write lock, the copy then replacing it; false when
    // there is no such entry.
    bool edit(const std::string& name, const std::function<void(boost::json::object&)>& fn);
    // Runs `fn` on every entry under the read lock (keep it short, no I/O).
    void for_each(const std::function<void(const std::string&, const boost::json::object&)>& fn) const;
    std::size_t size() const;
    void clear();

    AppRegistry();
    AppRegistry(const AppRegistry&) = delete;
    AppRegistry& operator=(const AppRegistry&) = delete;

private:
    void changed() { generation_.fetch_add(1, std::memory_order_release); }

    mutable std::shared_mutex mu_;
    std::map<std::string, Doc, std::less<>> map_;
    // Bumped by every change, so a thread knows when its copies must be checked again.
    std::atomic<std::uint64_t> generation_{0};
    const std::uint64_t id_;  // tells the threads' copies of different registries apart
};

AppRegistry& APP_CONF_LIST();
AppRegistry& VOD_APP_CONF_LIST();

}  // namespace zeri::common
