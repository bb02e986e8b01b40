#include "gb28181/up/state.h"

namespace zeri::gb28181::up {

namespace {
// A request nobody answered in this time is forgotten; its late answer is then a stranger's.
constexpr auto kPendingLifetime = std::chrono::seconds(64);
constexpr std::size_t kMaxPending = 4096;
}  // namespace

void RegistToSuperInfo::note_request(const std::string& call_id, std::uint32_t cseq, std::string method) {
    std::lock_guard lock(mu);
    const auto now = Clock::now();
    std::erase_if(pending, [&](const auto& kv) { return now - kv.second.sent > kPendingLifetime; });
    if (pending.size() >= kMaxPending) pending.erase(pending.begin());
    pending[call_id] = {cseq, std::move(method), now};
}

bool RegistToSuperInfo::answers(const std::string& call_id, std::uint32_t cseq, const std::string& method, bool final) {
    std::lock_guard lock(mu);
    auto it = pending.find(call_id);
    if (it == pending.end() || it->second.cseq != cseq || it->second.method != method) return false;
    if (final) pending.erase(it);
    return true;
}

bool RegistToSuperInfo::is_registered() {
    std::lock_guard lock(mu);
    return registered;
}

void RegistToSuperInfo::set_registered(std::uint32_t expires) {
    std::lock_guard lock(mu);
    registered = true;
    unanswered_keep_alives = 0;
    renew_at = Clock::now() + std::chrono::milliseconds(std::uint64_t{expires} * 500);
}

void RegistToSuperInfo::clear() {
    std::lock_guard lock(mu);
    registered = false;
    unanswered_keep_alives = 0;
    next_try = Clock::now();
}

RegistToSuperInfo& GB28181_REGIST_TO_SUPER_INFO() {
    static RegistToSuperInfo info;
    return info;
}

std::vector<std::string> CascadeChannelList::values() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    out.reserve(numbers.size());
    for (const auto& [k, v] : numbers) out.push_back(v);
    return out;
}

CascadeChannelList& GB28181_CASCADE_CHANNEL_LIST() {
    static CascadeChannelList list;
    return list;
}

}  // namespace zeri::gb28181::up
