#include "common/registry.h"

#include <mutex>

namespace zeri::common {

void AppRegistry::insert(const std::string& name, boost::json::object doc) {
    auto entry = std::make_shared<const boost::json::value>(std::move(doc));
    std::unique_lock lk(mu_);
    map_.insert_or_assign(name, std::move(entry));
}

bool AppRegistry::remove(const std::string& name) {
    std::unique_lock lk(mu_);
    return map_.erase(name) > 0;
}

AppRegistry::Doc AppRegistry::find(const std::string& name) const {
    std::shared_lock lk(mu_);
    auto it = map_.find(name);
    return it == map_.end() ? nullptr : it->second;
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
    auto changed = std::make_shared<boost::json::value>(*it->second);
    fn(changed->as_object());
    it->second = std::move(changed);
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
