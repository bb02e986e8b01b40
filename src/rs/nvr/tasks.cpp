/*
 * Keeps the process-wide state of the MP4 conversions: a record per task, the set of output paths
 * being written, and a two-thread pool fed by a bounded queue. The free functions at the end reach
 * these through objects created on first use and never destroyed. A record is inserted before its
 * job is posted, then either finished, after which it expires, or forgotten when the job was
 * refused. Records, output paths and queue have separate locks, and none of them is held while a
 * job runs.
 */
#include "rs/nvr/tasks.h"

#include <set>
#include <thread>

#include "core/runtime.h"

namespace zeri::rs::nvr {

namespace {

struct Outputs {
    std::mutex mu;
    std::set<std::string, std::less<>> writing;
};

// Both outlive every conversion thread.
TaskRecords& MP4_TASK_LIST() {
    static auto* list = new TaskRecords;
    return *list;
}
Outputs& outputs() {
    static auto* o = new Outputs;
    return *o;
}

// Conversions read and write files for seconds at a time; two threads keep the disk busy
// without starving the rest of the machine.
class ConversionPool {
public:
    bool post(std::function<void()> job) {
        // The threads start with the first job. They are detached and hold this, which stays valid
        // because the pool is never destroyed.
        std::call_once(started_, [this] {
            for (int i = 0; i < kThreads; ++i) std::thread([this] { run(); }).detach();
        });
        return jobs_.push(std::move(job));
    }

private:
    static constexpr int kThreads = 2;
    void run() {
        for (;;) {
            auto job = jobs_.pop();
            // An exception leaving a detached thread would end the process; caught here, it costs
            // one job and the thread goes on.
            try {
                job();
            } catch (...) {
                core::report_panic(std::current_exception());
            }
        }
    }
    std::once_flag started_;
    JobQueue jobs_{kMaxWaitingConversions};
};

}  // namespace

std::string TaskIds::take(const std::string& id, const std::function<bool(const std::string&)>& taken) {
    Family& family = families_[id];
    // Asked three times for "a" while the earlier ones live, this gives "a", "a_1" and "a_2".
    std::string unique = id;
    // the count only grows while the family lives: ids skipped once are never tried again
    while (taken(unique)) unique = id + "_" + std::to_string(family.next++);
    ++family.live;
    return unique;
}

// The id is the one asked for, not the one handed out. With the last live id the count goes too
// and starts at 1 again.
void TaskIds::release(const std::string& id) {
    const auto it = families_.find(id);
    if (it != families_.end() && --it->second.live == 0) families_.erase(it);
}

std::string TaskRecords::insert(boost::json::object record, const std::string& id, std::uint64_t now) {
    std::lock_guard lock(mu_);
    // Expiring first frees the ids of old records before take looks for one.
    expire(now);
    std::string unique = ids_.take(id, [this](const std::string& s) { return records_.contains(s); });
    record["task_id"] = unique;
    records_.emplace(unique, Entry{std::move(record), id, std::nullopt});
    return unique;
}

std::optional<boost::json::object> TaskRecords::find(std::string_view id, std::uint64_t now) {
    std::lock_guard lock(mu_);
    expire(now);
    const auto it = records_.find(id);
    if (it == records_.end()) return std::nullopt;
    return it->second.record;
}

void TaskRecords::finish(const std::string& id, unsigned state, std::uint64_t now) {
    std::lock_guard lock(mu_);
    const auto it = records_.find(id);
    if (it == records_.end()) return;
    it->second.record["state"] = state;
    it->second.record["complete_time"] = now;
    // Finishing a task again moves its entry, so finished_ holds at most one per record.
    if (it->second.finished) finished_.erase(*it->second.finished);
    it->second.finished = finished_.emplace(now, id);
}

void TaskRecords::forget(const std::string& id) {
    std::lock_guard lock(mu_);
    if (const auto it = records_.find(id); it != records_.end()) erase(it);
}

std::size_t TaskRecords::size() const {
    std::lock_guard lock(mu_);
    return records_.size();
}

// The caller holds mu_. finished_ is ordered by completion time, so the loop stops at the first
// entry to keep. The first comparison guards the unsigned subtraction when the clock has gone
// back. With a keep of 1000, a task finished at 5000 goes at 6000.
void TaskRecords::expire(std::uint64_t now) {
    const auto keep = static_cast<std::uint64_t>(keep_.count());
    while (!finished_.empty() && now >= finished_.begin()->first && now - finished_.begin()->first >= keep)
        erase(records_.find(finished_.begin()->second));
}

void TaskRecords::erase(std::map<std::string, Entry, std::less<>>::iterator it) {
    if (it->second.finished) finished_.erase(*it->second.finished);
    // The count is kept under the asked id, which must be read before the record holding it is
    // erased.
    ids_.release(it->second.asked);
    records_.erase(it);
}

bool JobQueue::push(std::function<void()> job) {
    {
        std::lock_guard lock(mu_);
        // Counts waiting jobs; those a thread has already taken are not among them.
        if (jobs_.size() >= bound_) return false;
        jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
    return true;
}

std::function<void()> JobQueue::pop() {
    std::unique_lock lock(mu_);
    // The predicate covers spurious wake-ups and a job pushed before the wait began.
    cv_.wait(lock, [this] { return !jobs_.empty(); });
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
}

std::size_t JobQueue::waiting() const {
    std::lock_guard lock(mu_);
    return jobs_.size();
}

std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

std::string insert_task(boost::json::object record, std::string id) {
    return MP4_TASK_LIST().insert(std::move(record), id, now_ms());
}

std::optional<boost::json::object> find_task(const std::string& id) { return MP4_TASK_LIST().find(id, now_ms()); }

void finish_task(const std::string& id, unsigned state) { MP4_TASK_LIST().finish(id, state, now_ms()); }

void forget_task(const std::string& id) { MP4_TASK_LIST().forget(id); }

bool claim_output(const std::string& path) {
    auto& o = outputs();
    std::lock_guard lock(o.mu);
    return o.writing.insert(path).second;
}

void release_output(const std::string& path) {
    auto& o = outputs();
    std::lock_guard lock(o.mu);
    o.writing.erase(path);
}

bool post_conversion(std::function<void()> job) {
    static auto* pool = new ConversionPool;
    return pool->post(std::move(job));
}

}  // namespace zeri::rs::nvr
