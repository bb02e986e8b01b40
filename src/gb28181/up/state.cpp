/*
 * Keeps the cascade's state for tasks that run side by side: the registration with its deadlines
 * and keep-alive count, the requests waiting for an answer, and the numbers given to channels.
 * Timers ask for a turn, and taking it moves the deadline or the count in the same locked step, so
 * two callers cannot take one turn. A request has to be noted before its response can match. The
 * locks are not recursive, and no method here calls another while holding one.
 */
#include "gb28181/up/state.h"

namespace zeri::gb28181::up {

namespace {
// A request nobody answered in this time is forgotten; its late answer is then a stranger's.
constexpr auto kPendingLifetime = std::chrono::seconds(64);
constexpr std::size_t kMaxPending = 4096;
}  // namespace

void RegistToSuperInfo::note_request(const std::string& call_id, std::uint32_t cseq, std::string method) {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    std::erase_if(pending_, [&](const auto& kv) { return now - kv.second.sent > kPendingLifetime; });
    // The map is ordered by Call-ID, so a full one gives up its first key, whatever its age.
    if (pending_.size() >= kMaxPending) pending_.erase(pending_.begin());
    pending_[call_id] = {cseq, std::move(method), now};
}

bool RegistToSuperInfo::answers(const std::string& call_id, std::uint32_t cseq, const std::string& method, bool final) {
    std::lock_guard lock(mu_);
    auto it = pending_.find(call_id);
    // A late answer to an earlier request under the same Call-ID fails on the CSeq, since the
    // newer request has replaced the entry.
    if (it == pending_.end() || it->second.cseq != cseq || it->second.method != method) return false;
    // A provisional answer leaves the entry for the final one; a repeated final answer finds
    // nothing.
    if (final) pending_.erase(it);
    return true;
}

bool RegistToSuperInfo::is_registered() {
    std::lock_guard lock(mu_);
    return registered_;
}

void RegistToSuperInfo::set_registered(std::uint32_t expires) {
    std::lock_guard lock(mu_);
    registered_ = true;
    unanswered_keep_alives_ = 0;
    // Seconds times 500 is half the time in milliseconds: 3600 gives 1800000 ms, 30 minutes. The
    // 64-bit factor keeps a large value from wrapping.
    renew_at_ = Clock::now() + std::chrono::milliseconds(std::uint64_t{expires} * 500);
}

void RegistToSuperInfo::clear() {
    std::lock_guard lock(mu_);
    registered_ = false;
    unanswered_keep_alives_ = 0;
    next_try_ = Clock::now();
}

bool RegistToSuperInfo::take_register_turn(Clock::time_point now, Clock::duration retry) {
    std::lock_guard lock(mu_);
    const bool due = registered_ ? now >= renew_at_ : now >= next_try_;
    if (due && !registered_) next_try_ = now + retry;
    if (due && registered_) renew_at_ = now + retry;  // until the renewal's 200 sets it again
    return due;
}

RegistToSuperInfo::KeepAlive RegistToSuperInfo::take_keep_alive_turn() {
    std::lock_guard lock(mu_);
    if (!registered_) return KeepAlive::not_registered;
    // Counts of 0, 1 and 2 send, and the turn that finds 3 reports the loss; the count then stays
    // until an answer, clear() or set_registered() resets it.
    if (unanswered_keep_alives_ >= kMaxUnansweredKeepAlives) return KeepAlive::lost;
    ++unanswered_keep_alives_;
    return KeepAlive::send;
}

void RegistToSuperInfo::keep_alive_answered() {
    std::lock_guard lock(mu_);
    unanswered_keep_alives_ = 0;
}

RegistToSuperInfo& GB28181_REGIST_TO_SUPER_INFO() {
    static RegistToSuperInfo info;
    return info;
}

bool CascadeChannelList::numbered(const std::string& key) {
    std::lock_guard lock(mu_);
    return numbers_.contains(key);
}

CascadeChannelList::Give CascadeChannelList::give(const std::string& key, std::string number) {
    std::lock_guard lock(mu_);
    if (numbers_.contains(key)) return Give::numbered;
    if (taken_.contains(number)) return Give::taken;
    // Copied before the move below takes `number`; both containers change under one lock, so they
    // agree.
    taken_.insert(number);
    numbers_.emplace(key, std::move(number));
    return Give::given;
}

bool CascadeChannelList::first_warning(const std::string& key) {
    std::lock_guard lock(mu_);
    return warned_.insert(key).second;
}

std::vector<std::string> CascadeChannelList::values() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    out.reserve(numbers_.size());
    for (const auto& [k, v] : numbers_) out.push_back(v);
    return out;
}

std::map<std::string, std::string> CascadeChannelList::numbers() {
    std::lock_guard lock(mu_);
    return numbers_;
}

void CascadeChannelList::clear() {
    std::lock_guard lock(mu_);
    numbers_.clear();
    taken_.clear();
    warned_.clear();
}

CascadeChannelList& GB28181_CASCADE_CHANNEL_LIST() {
    static CascadeChannelList list;
    return list;
}

}  // namespace zeri::gb28181::up
