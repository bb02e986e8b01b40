/*
 * Maps channel keys to shared plan lists, one registry for the whole process. Each method locks
 * the map for itself, so two calls in a row are not atomic: a key from keys() may be gone when
 * find() looks it up, and tick() checks for that null. Lists are stored in the order given, so
 * callers sort them first with sort_by_start().
 */
#include "vlive/registry.h"

#include <algorithm>

namespace zeri::vlive {

namespace {

std::shared_ptr<PlanList> make_list(std::vector<VPlan> plans) {
    return std::make_shared<PlanList>(std::move(plans));
}

}  // namespace

std::string channel_key(std::string_view app_name, std::string_view stream_name) {
    std::string key;
    key.reserve(app_name.size() + 1 + stream_name.size());
    // tick() splits the key at its first slash: "live" and "a/b" give "live/a/b", which splits
    // back into the same two.
    key.append(app_name).append("/").append(stream_name);
    return key;
}

void sort_by_start(std::vector<VPlan>& plans) {
    // Stable, so plans with equal starts keep their order, which decides the one claim_due_plan()
    // tries first.
    std::stable_sort(plans.begin(), plans.end(), [](const VPlan& a, const VPlan& b) { return a.start < b.start; });
}

void PlanRegistry::insert(std::string key, std::vector<VPlan> plans) {
    auto list = make_list(std::move(plans));
    std::lock_guard lock(mu_);
    map_.insert_or_assign(std::move(key), std::move(list));
}

bool PlanRegistry::insert_if_absent(std::string key, std::vector<VPlan> plans) {
    auto list = make_list(std::move(plans));
    std::lock_guard lock(mu_);
    return map_.try_emplace(std::move(key), std::move(list)).second;
}

bool PlanRegistry::rename(std::string_view from, std::string to) {
    std::lock_guard lock(mu_);
    auto it = map_.find(from);
    if (it == map_.end()) return false;
    // Taken out before the erase destroys the entry; this also lets a rename to the same key keep
    // its list.
    auto list = std::move(it->second);
    map_.erase(it);
    map_.insert_or_assign(std::move(to), std::move(list));
    return true;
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
