// The MP4 conversion tasks of this process (MP4_TASK_LIST) and the threads they run on.
#pragma once
#include <boost/json/object.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zeri::rs::nvr {

// A finished task answers for this long; after it, its id is unknown again.
inline constexpr std::chrono::milliseconds kKeepFinishedTasks = std::chrono::hours(24);
// Conversions waiting for a thread; a request past them is refused.
inline constexpr std::size_t kMaxWaitingConversions = 1000;

// Free ids for ids asked for again: the id itself, else id + "_" + n with n counted on per id,
// so a repeated id costs one look-up, not one per earlier repeat. An id's count lives while any
// id handed out for it does.
class TaskIds {
public:
    // `taken` tells whether an id is in use, by anyone.
    std::string take(const std::string& id, const std::function<bool(const std::string&)>& taken);
    // One id handed out for `id` is free again.
    void release(const std::string& id);
    std::size_t families() const { return families_.size(); }

private:
    struct Family {
        unsigned next = 1;
        std::size_t live = 0;
    };
    std::map<std::string, Family, std::less<>> families_;
};

// The task records, by task id. Running tasks stay; a finished one goes `keep` after its
// `complete_time`. Every call gives the time it is made at (UTC milliseconds).
class TaskRecords {
public:
    explicit TaskRecords(std::chrono::milliseconds keep = kKeepFinishedTasks) : keep_(keep) {}

    // Inserts the record under `id`, or under the free id TaskIds gives when `id` is taken;
    // writes the id it got into the record's `task_id` and returns it.
    std::string insert(boost::json::object record, const std::string& id, std::uint64_t now);
    // A copy of the record, or nothing for an unknown or forgotten id.
    std::optional<boost::json::object> find(std::string_view id, std::uint64_t now);
    // Ends the task: `state` and `complete_time` (`now`).
    void finish(const std::string& id, unsigned state, std::uint64_t now);
    // Drops a record whose task never started.
    void forget(const std::string& id);
    std::size_t size() const;

private:
    struct Entry {
        boost::json::object record;
        std::string asked;  // the id it was inserted under
        std::optional<std::multimap<std::uint64_t, std::string>::iterator> finished;
    };
    void expire(std::uint64_t now);
    void erase(std::map<std::string, Entry, std::less<>>::iterator it);

    const std::chrono::milliseconds keep_;
    mutable std::mutex mu_;
    std::map<std::string, Entry, std::less<>> records_;
    std::multimap<std::uint64_t, std::string> finished_;  // complete_time -> id
    TaskIds ids_;
};

// Jobs waiting for their threads, at most `bound` of them.
class JobQueue {
public:
    explicit JobQueue(std::size_t bound) : bound_(bound) {}
    // False, and the job dropped, when `bound` jobs wait already.
    bool push(std::function<void()> job);
    // The oldest job; waits for one.
    std::function<void()> pop();
    std::size_t waiting() const;

private:
    const std::size_t bound_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
};

// The process-wide records, at the current time.
std::string insert_task(boost::json::object record, std::string id);
std::optional<boost::json::object> find_task(const std::string& id);
void finish_task(const std::string& id, unsigned state);
void forget_task(const std::string& id);

// One conversion writes one output path at a time: false when another holds it.
bool claim_output(const std::string& path);
void release_output(const std::string& path);

// Runs `job` on the conversion threads, away from the HTTP workers; false, and nothing run, when
// kMaxWaitingConversions wait already.
bool post_conversion(std::function<void()> job);

std::uint64_t now_ms();

}  // namespace zeri::rs::nvr
