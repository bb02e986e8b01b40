/*
 * Keeps the open invitations in two maps that change together: one by Call-ID for lookup, one by
 * age for eviction. add fills both; its eviction loop, erase and take_silent remove from both.
 * Entries are shared, so one that has left the table stays usable by whoever holds it, for
 * instance to build its BYE with make_bye.
 */
#include "gb28181/up/invites.h"

#include "gb28181/up/messages.h"

namespace zeri::gb28181::up {

std::shared_ptr<InviteTx> InviteTable::find(const std::string& call_id) const {
    auto it = by_call_id_.find(call_id);
    return it == by_call_id_.end() ? nullptr : it->second;
}

std::shared_ptr<InviteTx> InviteTable::add(const std::string& call_id, InviteTx tx,
                                           std::vector<std::shared_ptr<InviteTx>>& ended) {
    if (by_call_id_.contains(call_id)) return nullptr;
    // With a bound of 2 and ages 0 and 1 present, age 0 moves to ended and the newcomer gets age
    // 2.
    while (!by_age_.empty() && by_call_id_.size() >= bound_) {
        auto oldest = by_age_.begin();
        auto it = by_call_id_.find(oldest->second);
        ended.push_back(it->second);
        by_call_id_.erase(it);
        by_age_.erase(oldest);
    }
    tx.age = next_age_++;
    auto entry = std::make_shared<InviteTx>(std::move(tx));
    by_call_id_.emplace(call_id, entry);
    by_age_.emplace(entry->age, call_id);
    return entry;
}

void InviteTable::erase(const std::string& call_id, const std::shared_ptr<InviteTx>& tx) {
    auto it = by_call_id_.find(call_id);
    // A Call-ID can be erased and added again while a caller still holds the old entry; comparing
    // pointers keeps a late erase from removing the new one.
    if (it == by_call_id_.end() || it->second != tx) return;
    by_age_.erase(tx->age);
    by_call_id_.erase(it);
}

std::vector<std::shared_ptr<InviteTx>> InviteTable::take_silent(Clock::time_point now, std::chrono::milliseconds timeout) {
    std::vector<std::shared_ptr<InviteTx>> out;
    for (auto it = by_call_id_.begin(); it != by_call_id_.end();) {
        const auto& tx = it->second;
        if (tx->acked_at && now - *tx->acked_at >= timeout) {
            out.push_back(tx);
            // tx refers into the map node, so its age is read before the node is erased.
            by_age_.erase(tx->age);
            it = by_call_id_.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

std::expected<common::SipMessage, std::string> make_bye(const InviteTx& tx, std::string_view local_host,
                                                        std::uint16_t local_port, std::string_view branch,
                                                        std::string_view fallback_uri) {
    const auto* from = tx.invite.header("From");
    if (!from) return std::unexpected(common::missing_header("From"));
    const auto* call_id = tx.invite.header("Call-ID");
    if (!call_id) return std::unexpected(common::missing_header("CallID"));
    auto via = common::make_via(local_host, local_port, branch);
    if (!via) return std::unexpected(via.error());
    common::SipMessage m;
    m.method = "BYE";
    m.uri = std::string(fallback_uri);
    // A Contact that is absent or does not parse leaves the fallback in place.
    if (const auto* contact = tx.invite.header("Contact"))
        if (auto na = common::parse_name_addr(*contact); na && common::parse_sip_uri(na->uri)) m.uri = na->uri;
    m.add("Via", std::move(*via));
    m.add("From", tx.to);
    m.add("To", *from);
    m.add("Call-ID", *call_id);
    m.add("CSeq", "1 BYE");
    m.add("Max-Forwards", "70");
    m.add("User-Agent", std::string(kProduct));
    m.add("Content-Length", "0");
    return m;
}

}  // namespace zeri::gb28181::up
