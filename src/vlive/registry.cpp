#include "vlive/registry.h"

namespace zeri::vlive {

void PlanRegistry::insert(std::string key, std::vector<VPlan> plans) {
    auto list = std::make_shared<PlanList>();
    list->plans = std::move(plans);
    std::lock_guard lock(mu_);
    map_.insert_or_assign(std::move(key), std::move(list));
}

std::shared_ptr<PlanList> PlanRegistry::find(std::string_view key) const {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : it->second;
}

bool PlanRegistry::remove(std::string_view key) {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return false;
    map_.erase(it);
    return true;
}

std::vector<std::string> PlanRegistry::keys() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    out.reserve(map_.size());
    for (const auto& [key, list] : map_) out.push_back(key);
    return out;
}

std::size_t PlanRegistry::size() const {
    std::lock_guard lock(mu_);
    return map_.size();
}

void PlanRegistry::clear() {
    std::lock_guard lock(mu_);
    map_.clear();
}

PlanRegistry& VLIVE_PLAN_LIST() {
    static PlanRegistry registry;
    return registry;
}

}  // namespace zeri::vlive
