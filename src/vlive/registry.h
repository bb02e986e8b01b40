// VLIVE_PLAN_LIST: channel key ("<app_name>/<stream_name>") -> the channel's plans, sorted by start.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vlive/plan.h"

namespace zeri::vlive {

// One channel's plans; whoever reads or edits `plans` holds `mu`.
struct PlanList {
    std::mutex mu;
    std::vector<VPlan> plans;
};

// The map's own lock is held for one operation; a caller keeps the shared list it got and
// locks that list for its walk.
class PlanRegistry {
public:
    // Replaces any list stored under `key`.
    void insert(std::string key, std::vector<VPlan> plans);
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
