#include "rs/nvr/tasks.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/runtime.h"

namespace zeri::rs::nvr {

namespace {

struct TaskList {
    std::mutex mu;
    std::map<std::string, boost::json::object, std::less<>> records;
    std::set<std::string, std::less<>> writing;
};

TaskList& MP4_TASK_LIST() {
    static auto* list = new TaskList;  // outlives every conversion thread
    return *list;
}

// Conversions read and write files for seconds at a time; two threads keep the disk busy
// without starving the rest of the machine.
class ConversionPool {
public:
    void post(std::function<void()> job) {
        std::lock_guard lock(mu_);
        if (threads_ == 0)
            for (; threads_ < kThreads; ++threads_) std::thread([this] { run(); }).detach();
        jobs_.push_back(std::move(job));
        cv_.notify_one();
    }

private:
    static constexpr int kThreads = 2;
    void run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [this] { return !jobs_.empty(); });
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            try {
                job();
            } catch (...) {
                core::report_panic(std::current_exception());
            }
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    int threads_ = 0;
};

}  // namespace

std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

std::string insert_task(boost::json::object record, std::string id) {
    auto& list = MP4_TASK_LIST();
    std::lock_guard lock(list.mu);
    std::string unique = id;
    for (unsigned n = 1; list.records.contains(unique); ++n) unique = id + "_" + std::to_string(n);
    record["task_id"] = unique;
    list.records.emplace(unique, std::move(record));
    return unique;
}

std::optional<boost::json::object> find_task(const std::string& id) {
    auto& list = MP4_TASK_LIST();
    std::lock_guard lock(list.mu);
    const auto it = list.records.find(id);
    if (it == list.records.end()) return std::nullopt;
    return it->second;
}

void finish_task(const std::string& id, unsigned state) {
    const auto now = now_ms();
    auto& list = MP4_TASK_LIST();
    std::lock_guard lock(list.mu);
    const auto it = list.records.find(id);
    if (it == list.records.end()) return;
    it->second["state"] = state;
    it->second["complete_time"] = now;
}

bool claim_output(const std::string& path) {
    auto& list = MP4_TASK_LIST();
    std::lock_guard lock(list.mu);
    return list.writing.insert(path).second;
}

void release_output(const std::string& path) {
    auto& list = MP4_TASK_LIST();
    std::lock_guard lock(list.mu);
    list.writing.erase(path);
}

void post_conversion(std::function<void()> job) {
    static auto* pool = new ConversionPool;
    pool->post(std::move(job));
}

}  // namespace zeri::rs::nvr
