// The superior's invitations, from its INVITE until they end: CANCEL before the answer, no ACK
// within the answer window, BYE, or no media for the stream time-out after the ACK (we send none,
// so an acknowledged invitation is ended by us then). The table is bounded; the oldest go first.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gb28181/common/sip.h"

namespace zeri::gb28181::up {

// Invitations kept at once; no superior has nearly as many open.
inline constexpr std::size_t kMaxInvitations = 1024;

struct InviteTx {
    using Clock = std::chrono::steady_clock;
    common::SipMessage invite;
    std::string peer;
    std::string to;  // the To of our answers, with our tag
    std::string ok;  // the 200 once built
    bool acked = false;
    bool cancelled = false;  // ended: nothing more is sent for it
    std::optional<Clock::time_point> acked_at;
    std::uint64_t age = 0;  // order of arrival
};

// Not synchronised: its owner holds its own lock around each use, and around the entries' fields.
class InviteTable {
public:
    using Clock = InviteTx::Clock;
    explicit InviteTable(std::size_t bound = kMaxInvitations) : bound_(bound) {}

    std::shared_ptr<InviteTx> find(const std::string& call_id) const;
    // A new entry under `call_id`, or none when it has one already. A full table first gives up
    // its oldest entries, which are put in `ended`.
    std::shared_ptr<InviteTx> add(const std::string& call_id, InviteTx tx, std::vector<std::shared_ptr<InviteTx>>& ended);
    // Removes the entry of `call_id` when it is still `tx`.
    void erase(const std::string& call_id, const std::shared_ptr<InviteTx>& tx);
    // Removes and gives the acknowledged entries whose time-out has passed by `now`.
    std::vector<std::shared_ptr<InviteTx>> take_silent(Clock::time_point now, std::chrono::milliseconds timeout);
    std::size_t size() const { return by_call_id_.size(); }

private:
    std::size_t bound_;
    std::map<std::string, std::shared_ptr<InviteTx>> by_call_id_;
    std::map<std::uint64_t, std::string> by_age_;
    std::uint64_t next_age_ = 0;
};

// The BYE that ends an acknowledged invitation of the superior: our To (with its tag) as From,
// its From as To, sent to the INVITE's Contact when it gives one, else to the superior's URI.
std::expected<common::SipMessage, std::string> make_bye(const InviteTx& tx, std::string_view local_host,
                                                        std::uint16_t local_port, std::string_view branch,
                                                        std::string_view fallback_uri);

}  // namespace zeri::gb28181::up
