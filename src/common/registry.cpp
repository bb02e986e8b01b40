#include "common/registry.h"

#include <mutex>
#include <unordered_map>

#include "util/text_hash.h"

namespace zeri::common {

namespace {

std::atomic<std::uint64_t> g_next_registry_id{1};

// One thread's copies of the versions it has read from one registry.
struct ThreadCopies {
    struct Copy {
        AppRegistry::Doc source;  // the registry's version the copy was made from
        AppRegistry::Doc copy;
        std::uint64_t checked = 0;  // the registry generation it was last found current at
    };
    std::uint64_t registry = 0;
    std::unordered_map<std::string, Copy, util::TextHash, std::equal_to<>> by_name;
};

ThreadCopies& thread_copies(std::uint64_t registry) {
    thread_local std::vector<ThreadCopies> all;
    for (auto& c : all)
        if (c.registry == registry) return c;
    all.emplace_back().registry = registry;
    return all.back();
}

}  // namespace

AppRegistry::AppRegistry() : id_(g_next_registry_id.fetch_add(1)) {}

void AppRegistry::insert(const std::string& name, boost::json::object doc) {
    auto entry = std::make_shared<const boost::json::value>(std::move(doc));
    std::unique_lock lk(mu_);
    map_.insert_or_assign(name, std::move(entry));
    changed();
}

bool AppRegistry::remove(const std::string& name) {
    std::unique_lock lk(mu_);
    if (map_.erase(name) == 0) return false;
    changed();
    return true;
}

AppRegistry::Doc AppRegistry::find(const std::string& name) const {
    ThreadCopies& mine = thread_copies(id_);
    const std::uint64_t generation = generation_.load(std::memory_order_acquire);
    auto local = mine.by_name.find(name);
    if (local != mine.by_name.end() && local->second.checked == generation) return local->second.copy;

    Doc current;
    std::size_t entries = 0;
    {
        std::shared_lock lk(mu_);
        auto it = map_.find(name);
        if (it != map_.end()) current = it->second;
        entries = map_.size();
    }
    if (!current) {
        if (local != mine.by_name.end()) mine.by_name.erase(local);
        return nullptr;
    }
    if (local == mine.by_name.end()) {
        // Names removed from the registry leave copies behind until the thread looks again.
        if (mine.by_name.size() > 2 * entries + 16) mine.by_name.clear();
        local = mine.by_name.emplace(name, ThreadCopies::Copy{}).first;
    }
    ThreadCopies::Copy& c = local->second;
    if (c.source != current) {
        c.copy = std::make_shared<const boost::json::value>(*current);
        c.source = std::move(current);
    }
    c.checked = generation;
    return c.copy;
}

std::optional<boost::json::object> AppRegistry::get(const std::string& name) const {
    // The copy is made outside the lock: the version taken cannot change.
    Doc doc = find(name);
    if (!doc) return std::nullopt;
    return doc->get_object();
}

bool AppRegistry::contains(const std::string& name) const {
    std::shared_lock lk(mu_);
    return map_.contains(name);
}

std::vector<std::string> AppRegistry::names() const {
    std::shared_lock lk(mu_);
    std::vector<std::string> out;
    out.reserve(map_.size());
    for (const auto& [k, _] : map_) out.push_back(k);
    return out;
}

std::vector<std::pair<std::string, boost::json::object>> AppRegistry::snapshot() const {
    std::vector<std::pair<std::string, Doc>> entries;
    {
        std::shared_lock lk(mu_);
        entries.assign(map_.begin(), map_.end());
    }
    std::vector<std::pair<std::string, boost::json::object>> out;
    out.reserve(entries.size());
    for (auto& [name, doc] : entries) out.emplace_back(std::move(name), doc->get_object());
    return out;
}

bool AppRegistry::edit(const std::string& name, const std::function<void(boost::json::object&)>& fn) {
    std::unique_lock lk(mu_);
    auto it = map_.find(name);
    if (it == map_.end()) return false;
    auto edited = std::make_shared<boost::json::value>(*it->second);
    fn(edited->as_object());
    it->second = std::move(edited);
    changed();
    return true;
}

void AppRegistry::for_each(const std::function<void(const std::string&, const boost::json::object&)>& fn) const {
    std::shared_lock lk(mu_);
    for (const auto& [k, v] : map_) fn(k, v->get_object());
}

std::size_t AppRegistry::size() const {
    std::shared_lock lk(mu_);
    return map_.size();
}

void AppRegistry::clear() {
    std::unique_lock lk(mu_);
    map_.clear();
    changed();
}

AppRegistry& APP_CONF_LIST() {
    static AppRegistry r;
    return r;
}

AppRegistry& VOD_APP_CONF_LIST() {
    static AppRegistry r;
    return r;
}

}  // namespace zeri::common
