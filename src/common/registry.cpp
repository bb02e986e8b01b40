#include "common/registry.h"

#include <mutex>
#include <utility>
#include <unordered_map>

#include "util/text_hash.h"

namespace zeri::common {

AppVersion::AppVersion(std::string name, boost::json::value doc) : name_(std::move(name)), doc_(std::move(doc)) {}

AppVersion::~AppVersion() {
    for (const ViewNode* n = views_.load(std::memory_order_acquire); n;) delete std::exchange(n, n->next);
}

const AppView& AppVersion::keep_view(const void* key, std::unique_ptr<const AppView> made) const {
    auto* node = new ViewNode{key, std::move(made), views_.load(std::memory_order_acquire)};
    const ViewNode* seen_to = nullptr;  // the nodes from here on were searched already
    for (;;) {
        // Another thread may have linked one of this kind since we last looked: keep the first.
        for (const ViewNode* n = node->next; n != seen_to; n = n->next)
            if (n->key == key) {
                delete node;
                return *n->view;
            }
        seen_to = node->next;
        if (views_.compare_exchange_weak(node->next, node, std::memory_order_acq_rel, std::memory_order_acquire))
            return *node->view;
    }
}

namespace {

std::atomic<std::uint64_t> g_next_registry_id{1};

// The versions one thread has read from one registry. Each is kept through a reference of the
// thread's own (an aliasing pointer whose count lives with the thread's entry), so that handing
// one out touches no counter another thread uses.
struct ThreadVersions {
    std::uint64_t registry = 0;
    std::uint64_t generation = 0;  // of the registry, when the versions were last checked
    std::unordered_map<std::string, AppRegistry::Version, util::TextHash, std::equal_to<>> by_name;

    // Lets go of what the registry has let go of since the last check.
    void check(std::uint64_t now) {
        if (now == generation) return;
        std::erase_if(by_name, [](const auto& entry) { return entry.second->retired(); });
        generation = now;
    }
};

ThreadVersions& thread_versions(std::uint64_t registry) {
    thread_local std::vector<ThreadVersions> all;
    for (auto& v : all)
        if (v.registry == registry) return v;
    all.emplace_back().registry = registry;
    return all.back();
}

}  // namespace

AppRegistry::AppRegistry() : id_(g_next_registry_id.fetch_add(1)) {}

void AppRegistry::insert(const std::string& name, boost::json::object doc) {
    auto entry = std::make_shared<const AppVersion>(name, std::move(doc));
    std::unique_lock lk(mu_);
    auto [it, added] = map_.try_emplace(name, entry);
    if (!added) {
        retire(it->second);
        it->second = std::move(entry);
    }
    changed();
}

bool AppRegistry::remove(const std::string& name) {
    std::unique_lock lk(mu_);
    auto it = map_.find(name);
    if (it == map_.end()) return false;
    retire(it->second);
    map_.erase(it);
    changed();
    return true;
}

AppRegistry::Version AppRegistry::find(std::string_view name) const {
    std::shared_lock lk(mu_);
    auto it = map_.find(name);
    return it == map_.end() ? nullptr : it->second;
}

AppRegistry::Version AppRegistry::current(std::string_view name) const {
    ThreadVersions& mine = thread_versions(id_);
    // Loaded before anything else is read: a change made after it is seen on the next call.
    mine.check(generation_.load(std::memory_order_acquire));
    if (auto kept = mine.by_name.find(name); kept != mine.by_name.end()) return kept->second;
    Version now = find(name);
    if (!now) return nullptr;
    // The thread's own count holds the registry's one reference for as long as any handle lives.
    auto own = std::make_shared<const Version>(std::move(now));
    Version local(own, own->get());
    return mine.by_name.emplace(std::string(name), std::move(local)).first->second;
}

std::optional<boost::json::object> AppRegistry::get(const std::string& name) const {
    // The copy is made outside the lock: the version taken cannot change.
    Version v = find(name);
    if (!v) return std::nullopt;
    return v->doc().get_object();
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
    std::vector<std::pair<std::string, Version>> entries;
    {
        std::shared_lock lk(mu_);
        entries.assign(map_.begin(), map_.end());
    }
    std::vector<std::pair<std::string, boost::json::object>> out;
    out.reserve(entries.size());
    for (auto& [name, v] : entries) out.emplace_back(std::move(name), v->doc().get_object());
    return out;
}

bool AppRegistry::edit(const std::string& name, const std::function<void(boost::json::object&)>& fn) {
    std::unique_lock lk(mu_);
    auto it = map_.find(name);
    if (it == map_.end()) return false;
    boost::json::value edited = it->second->doc();
    fn(edited.as_object());
    auto entry = std::make_shared<const AppVersion>(name, std::move(edited));
    retire(it->second);
    it->second = std::move(entry);
    changed();
    return true;
}

void AppRegistry::for_each(const std::function<void(const std::string&, const boost::json::object&)>& fn) const {
    std::shared_lock lk(mu_);
    for (const auto& [k, v] : map_) fn(k, v->doc().get_object());
}

std::size_t AppRegistry::size() const {
    std::shared_lock lk(mu_);
    return map_.size();
}

void AppRegistry::clear() {
    std::unique_lock lk(mu_);
    for (const auto& [_, v] : map_) retire(v);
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
