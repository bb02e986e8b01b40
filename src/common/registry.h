// The application registries: name -> parsed application document.
#pragma once
#include <boost/json.hpp>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace zeri::common {

// A map behind a reader-writer lock. The lock is held for one operation and never across a
// suspension point: readers copy out what they need.
class AppRegistry {
public:
    void insert(const std::string& name, boost::json::object doc);
    bool remove(const std::string& name);
    std::optional<boost::json::object> get(const std::string& name) const;
    // The same copy made in `sp`'s memory (a per-request arena on the hot callback routes).
    std::optional<boost::json::object> get(const std::string& name, boost::json::storage_ptr sp) const;
    bool contains(const std::string& name) const;
    std::vector<std::string> names() const;
    // Copy of every entry, in name order.
    std::vector<std::pair<std::string, boost::json::object>> snapshot() const;
    // Runs `fn` on one entry under the write lock; false when there is no such entry.
    bool edit(const std::string& name, const std::function<void(boost::json::object&)>& fn);
    // Runs `fn` on every entry under the read lock (keep it short, no I/O).
    void for_each(const std::function<void(const std::string&, const boost::json::object&)>& fn) const;
    std::size_t size() const;
    void clear();

private:
    mutable std::shared_mutex mu_;
    std::map<std::string, boost::json::object, std::less<>> map_;
};

AppRegistry& APP_CONF_LIST();
AppRegistry& VOD_APP_CONF_LIST();

}  // namespace zeri::common
