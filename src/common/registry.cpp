#include "common/registry.h"

#include <mutex>

namespace zeri::common {

void AppRegistry::insert(const std::string& name, boost::json::object doc) {
    std::unique_lock lk(mu_);
    map_.insert_or_assign(name, std::move(doc));
}

bool AppRegistry::remove(const std::string& name) {
    std::unique_lock lk(mu_);
    return map_.erase(name) > 0;
}

std::optional<boost::json::object> AppRegistry::get(const std::string& name) const {
    std::shared_lock lk(mu_);
    auto it = map_.find(name);
    if (it == map_.end()) return std::nullopt;
    return it->second;
}

std::optional<boost::json::object> AppRegistry::get(const std::string& name, boost::json::storage_ptr sp) const {
    std::shared_lock lk(mu_);
    auto it = map_.find(name);
    if (it == map_.end()) return std::nullopt;
    return boost::json::object(it->second, std::move(sp));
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
    std::shared_lock lk(mu_);
    return {map_.begin(), map_.end()};
}

bool AppRegistry::edit(const std::string& name, const std::function<void(boost::json::object&)>& fn) {
    std::unique_lock lk(mu_);
    auto it = map_.find(name);
    if (it == map_.end()) return false;
    fn(it->second);
    return true;
}

void AppRegistry::for_each(const std::function<void(const std::string&, const boost::json::object&)>& fn) const {
    std::shared_lock lk(mu_);
    for (const auto& [k, v] : map_) fn(k, v);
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
