// VLIVE_PLAN_LIST: channel key ("<app_name>/<stream_name>") -> the channel's plans, sorted by start.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vlive/plan.h"
#include "vlive/plans.h"

namespace zeri::vlive {

// One channel's plans, sorted by start. Its lock is held for one walk, never across a suspension.
class PlanList {
public:
    PlanList() = default;
    explicit PlanList(std::vector<VPlan> plans) : plans_(std::move(plans)) {}

    std::vector<VPlan> plans() const {
        std::lock_guard lock(mu_);
        return plans_;
    }
    // Runs `fn` on the plans with the list's lock held: it neither suspends nor does I/O.
    template <class Fn>
    decltype(auto) edit(Fn&& fn) {
        std::lock_guard lock(mu_);
        return std::forward<Fn>(fn)(plans_);
    }
    template <class Fn>
    decltype(auto) read(Fn&& fn) const {
        std::lock_guard lock(mu_);
        return std::forward<Fn>(fn)(static_cast<const std::vector<VPlan>&>(plans_));
    }

private:
    mutable std::mutex mu_;
    std::vector<VPlan> plans_;
};

// The map's own lock is held for one operation; a caller keeps the shared list it got and
// locks that list for its walk, so a list that leaves the map stays whole for whoever holds it.
class PlanRegistry {
public:
    // A new list under `key`, replacing any list stored there.
    void insert(std::string key, std::vector<VPlan> plans);
    // A new list under `key` unless one is there already; true when it was put there.
    bool insert_if_absent(std::string key, std::vector<VPlan> plans);
    // The list under `from` moves, the same list, to `to` (replacing any list there); false, and
    // nothing changed, when `from` has none.
    bool rename(std::string_view from, std::string to);
    std::shared_ptr<PlanList> find(std::string_view key) const;
    bool remove(std::string_view key);
    std::vector<std::string> keys() const;
    std::size_t size() const;
    void clear();

private:
    mutable std::mutex mu_;
    std::map<std::string, std::shared_ptr<PlanList>, std::less<>> map_;
};

PlanRegistry& VLIVE_PLAN_LIST();

}  // namespace zeri::vlive
