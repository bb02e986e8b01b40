/*
 * Receives the superior's datagrams, answers its requests and feeds its responses into the
 * registration state. start() runs the receive loop, and handle_datagram() drops what does not
 * come from the superior and picks a handler by method. An INVITE becomes a table entry shared by
 * a delayed answering task, the ACK, CANCEL and BYE handlers and a timer that ends silent calls;
 * they signal each other through its fields under one mutex. That mutex is released before a send
 * or a wait, as it is not recursive and a send may have to resolve a host name.
 */
#include "gb28181/up/udp_server.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "gb28181/common/ids.h"
#include "gb28181/common/registry.h"
#include "gb28181/common/udp_receive.h"
#include "gb28181/down/answer.h"
#include "gb28181/up/invites.h"
#include "gb28181/up/state.h"
#include "gb28181/up/transport.h"
#include "logger/log.h"
#include "util/utf8.h"

namespace zeri::gb28181::up {
ZLOG_FILE_TARGET()

using common::SipMessage;

namespace {

// Retransmission of the 200 to an INVITE until its ACK.
constexpr auto kT1 = std::chrono::milliseconds(500);
constexpr auto kT2 = std::chrono::milliseconds(4000);
constexpr auto kAnswerWindow = std::chrono::seconds(32);
constexpr auto kAnswerDelay = std::chrono::milliseconds(500);

InviteTable& invites() {
    static InviteTable t;
    return t;
}

// Guards the table and the fields of every entry in it.
std::mutex& invites_mu() {
    static std::mutex mu;
    return mu;
}

// Ends invitations given up by the table or silent for the stream time-out: BYE for those
// acknowledged, and no more answers for the others.
void end_invitations(const Cascade& c, const std::vector<std::shared_ptr<InviteTx>>& ended, bool evicted) {
    // The caller must not hold invites_mu(), which is locked here for one entry at a time.
    for (const auto& tx : ended) {
        std::optional<common::SipMessage> bye;
        {
            std::lock_guard lock(invites_mu());
            // Set for an acknowledged entry too; a resend loop still asleep sees it and stops.
            tx->cancelled = true;
            if (tx->acked) {
                auto m = make_bye(*tx, c.local_host, c.local_port, common::make_branch(), c.request_uri());
                if (m) bye = std::move(*m);
                else ZLOG_WARN("We meet exception when make sip bye request : {}", m.error());
            }
        }
        const auto* call_id = tx->invite.header("Call-ID");
        if (evicted)
            ZLOG_WARN("too many invitations from the super platform, end the oldest one : {}", call_id ? *call_id : "");
        // Sent after the lock is released: send_request() may wait for name resolution, which
        // would hold up the other handlers.
        if (bye) send_request(c, *bye);
    }
}

std::string uri_user(const std::string& uri) {
    auto u = common::parse_sip_uri(uri);
    return u ? u->user : std::string();
}

// The offer's y= value when it is one, so that the superior finds its SSRC again.
std::string offered_ssrc(const std::string& body) {
    // Walks the body line by line, with or without a CR before the LF. "y=0100000001" yields
    // 0100000001, while "y=12a" or more than ten digits yields an empty text. The first y= line
    // decides; later ones are not read.
    for (std::size_t at = 0; at < body.size();) {
        auto end = body.find('\n', at);
        if (end == std::string::npos) end = body.size();
        std::string_view line(body.data() + at, end - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.starts_with("y=")) {
            auto v = line.substr(2);
            if (!v.empty() && v.size() <= 10 && std::ranges::all_of(v, [](char ch) { return ch >= '0' && ch <= '9'; }))
                return std::string(v);
            return {};
        }
        at = end + 1;
    }
    return {};
}

// An answer that could not be built is dropped without a log line.
void send_answer(const Cascade& c, const std::expected<SipMessage, std::string>& out, const std::string& peer) {
    if (out) send_up(c, out->to_string(), peer);
}

// One task per invitation: it waits, builds the 200 once and repeats the same text until the entry
// is acknowledged or cancelled or the window is over. It shares ownership of the entry, which
// therefore outlives its removal from the table by another handler.
runtime::Task<void> answer_invite(std::shared_ptr<InviteTx> tx, Cascade c) {
    co_await core::sleep_for(kAnswerDelay);
    std::string text;
    {
        std::lock_guard lock(invites_mu());
        // A CANCEL, a BYE or an eviction during the delay ends the task here, before a 200 exists.
        if (tx->cancelled) co_return;
        auto sdp = make_sdp(uri_user(tx->invite.uri), c.local_host, offered_ssrc(tx->invite.body));
        auto ok = make_ok_response(tx->invite, tx->to, std::move(sdp), c);
        if (!ok) {
            ZLOG_WARN("We meet exception when make sip invite response : {}", ok.error());
            co_return;
        }
        // A non-empty `ok` marks the INVITE as answered, and on_cancel() then leaves it alone. The
        // local copy lets the loop send without the lock.
        tx->ok = ok->to_string();
        text = tx->ok;
    }
    const auto until = std::chrono::steady_clock::now() + kAnswerWindow;
    auto wait = std::chrono::milliseconds(kT1);
    for (;;) {
        send_up(c, text, tx->peer);
        co_await core::sleep_for(wait);
        // Copies go out after about 0, 0.5, 1.5, 3.5 and 7.5 s, then 4 s apart. The last leaves at
        // about 31.5 s, still inside the window, and the check after its wait gives up at about
        // 35.5 s.
        wait = std::min(wait * 2, std::chrono::milliseconds(kT2));
        // Held only to the end of this pass, so the next send and sleep run unlocked and the lock
        // after the loop can be taken.
        std::lock_guard lock(invites_mu());
        if (tx->acked || tx->cancelled) break;
        if (std::chrono::steady_clock::now() >= until) {
            ZLOG_WARN("the super platform did not acknowledge the answer to the invite {}", *tx->invite.header("Call-ID"));
            break;
        }
    }
    std::lock_guard lock(invites_mu());
    // Acknowledged, it stays until BYE or the stream time-out; otherwise nothing more is expected of it.
    if (!tx->acked) invites().erase(*tx->invite.header("Call-ID"), tx);
}

void on_invite(const SipMessage& req, const std::string& peer, const Cascade& c) {
    auto trying = make_try_response(req);
    if (!trying) return;
    // Sent for a repeated INVITE as well; the check for a known Call-ID comes later.
    send_up(c, trying->to_string(), peer);
    if (!util::is_valid_utf8(req.body)) return;
    const auto& call_id = *req.header("Call-ID");
    std::shared_ptr<InviteTx> tx;
    std::vector<std::shared_ptr<InviteTx>> ended;
    {
        // Looking up and adding under one lock keeps two copies of an INVITE from both being
        // added.
        std::lock_guard lock(invites_mu());
        if (invites().find(call_id)) return;  // a retransmission: its answer is already on its way
        // The To header is fixed once here, so the 200, its copies and a 487 carry the same tag.
        auto to = down::answer_to(req);
        if (!to) return;
        tx = invites().add(call_id, InviteTx{.invite = req, .peer = peer, .to = std::move(*to)}, ended);
    }
    // Called with the lock released, because end_invitations() takes it itself. The answer then
    // runs in its own task, so the receive loop does not sit out the delay.
    end_invitations(c, ended, true);
    runtime::spawn([tx, c]() -> runtime::Task<void> { co_await answer_invite(tx, c); });
}

// The lock is dropped on return, so callers take it again to touch the fields; the shared pointer
// keeps the entry alive in between.
std::shared_ptr<InviteTx> invite_of(const SipMessage& req) {
    const auto* call_id = req.header("Call-ID");
    if (!call_id) return nullptr;
    std::lock_guard lock(invites_mu());
    return invites().find(*call_id);
}

void on_ack(const SipMessage& req) {
    if (auto tx = invite_of(req)) {
        std::lock_guard lock(invites_mu());
        // Only the first ACK sets the time; one repeated for a resent 200 leaves it as it was.
        if (!tx->acked_at) tx->acked_at = InviteTx::Clock::now();
        tx->acked = true;
    }
}

void on_cancel(const SipMessage& req, const std::string& peer, const Cascade& c) {
    auto tx = invite_of(req);
    // The CANCEL gets its own 200 whether or not the call is known. The 487 further down answers
    // the INVITE itself, with the To header stored for it and to the peer it came from.
    send_answer(c, make_short_answer(req, 200, "OK"), peer);
    if (!tx) return;
    std::expected<SipMessage, std::string> terminated = std::unexpected(std::string());
    {
        std::lock_guard lock(invites_mu());
        if (!tx->ok.empty()) return;  // answered already: the superior must send BYE
        // A task still in its delay sees this and sends no 200.
        tx->cancelled = true;
        terminated = make_short_answer(tx->invite, 487, "Request Terminated", tx->to);
        invites().erase(*req.header("Call-ID"), tx);
    }
    send_answer(c, terminated, tx->peer);
}

void on_bye(const SipMessage& req, const std::string& peer, const Cascade& c) {
    if (auto tx = invite_of(req)) {
        std::lock_guard lock(invites_mu());
        // Either flag stops the resend loop; with `acked` set, answer_invite() also skips its own
        // erase, as the entry is removed here.
        tx->acked = true;
        tx->cancelled = true;
        invites().erase(*req.header("Call-ID"), tx);
    }
    send_answer(c, make_short_answer(req, 200, "OK"), peer);
}

runtime::Task<void> send_catalog(std::string sn, Cascade c) {
    // The delay lets the response to the query go out first, as on_message() starts this task
    // before sending it. The numbers are read after the wait, so channels numbered meanwhile are
    // included.
    co_await core::sleep_for(std::chrono::seconds(1));
    for (auto& body : catalog_bodies(c, sn, GB28181_CASCADE_CHANNEL_LIST().values()))
        send_request(c, make_catalog_message(c, Fresh::make(), std::move(body)));
}

void on_message(const SipMessage& req, const std::string& peer, const Cascade& c, common::DatagramWarnings& warnings,
                logger::Repeats::Clock::time_point now) {
    auto out = make_message_answer(req, c.server_id);
    if (!out) {
        ZLOG_WARN_REPEATED(warnings.no_message_answer, now,
                           "We meet exception when make response for the sip Message request : {}", out.error());
        return;
    }
    if (out->catalog_sn)
        runtime::spawn([sn = *out->catalog_sn, c]() -> runtime::Task<void> { co_await send_catalog(sn, c); });
    send_up(c, out->response.to_string(), peer);
}

void on_response(const SipMessage& resp, const Cascade& c, common::DatagramWarnings& warnings,
                 logger::Repeats::Clock::time_point now) {
    const auto* call_id = resp.header("Call-ID");
    const auto* cseq_text = resp.header("CSeq");
    if (!call_id || !cseq_text) return;
    auto cseq = common::parse_cseq(*cseq_text);
    if (!cseq) {
        ZLOG_WARN_REPEATED(warnings.bad_cseq, now,
                           "failed to get method from cseq header of the response from the super platform");
        return;
    }
    auto& info = GB28181_REGIST_TO_SUPER_INFO();
    // Unknown and repeated responses stop here. A provisional one, below 200, passes but leaves
    // the request waiting for its final answer.
    if (!info.answers(*call_id, cseq->number, cseq->method, resp.status >= 200)) return;
    if (cseq->method == "REGISTER") {
        if (resp.status == 200) {
            std::uint32_t expires = c.expires;
            // The superior's Expires wins over the configured one. Text that does not start with a
            // number reads as 0, which is handled below like an ended registration.
            if (const auto* e = resp.header("Expires")) expires = static_cast<std::uint32_t>(std::strtoul(e->c_str(), nullptr, 10));
            if (expires == 0) {
                info.clear();
                return;
            }
            info.set_registered(expires);
            ZLOG_INFO("Regist to super platform success");
        } else if (resp.status == 401) {
            ZLOG_INFO("regist fail due to Unauthorized, cseq = CSeq: {} {}", cseq->number, cseq->method);
            // The new REGISTER goes through send_request() too, which notes its Call-ID and CSeq
            // so that its own answer is matched in turn.
            auto auth = make_auth_register(resp, c, common::make_branch(), common::make_cnonce());
            if (!auth) {
                ZLOG_WARN("meet exception : {}", auth.error());
                return;
            }
            // Sent to the configured superior, wherever the challenge came from.
            send_request(c, *auth);
        } else if (resp.status >= 400) {
            ZLOG_WARN("regist to super platform refused : {} {}", resp.status, resp.reason);
            info.clear();
        }
        return;
    }
    // Only the method is compared, so a 200 to any MESSAGE of ours resets the count of unanswered
    // keep-alives. Another status leaves the count as it is.
    if (cseq->method == "MESSAGE" && resp.status == 200) {
        info.keep_alive_answered();
        ZLOG_INFO("keep alive from super platform success");
    }
}

}  // namespace

// `superior` must have the same ip:port form as `peer`, since the two are compared as text. With
// is_debug on, a datagram is logged before its source is checked, so those of strangers show up in
// the log too.
void handle_datagram(std::string_view bytes, const std::string& peer, const std::string& superior, const Cascade& c,
                     common::DatagramWarnings& warnings, logger::Repeats::Clock::time_point now) {
    if (bytes.empty()) return;
    if (!util::is_valid_utf8(bytes)) {
        ZLOG_WARN_REPEATED(warnings.not_text, now, "convert bytes to string fail");
        return;
    }
    if (c.is_debug) ZLOG_INFO("received udp message : {} ------> {}\n\n{}", peer, c.local_text(), bytes);
    // Only the configured superior is listened to; anything else could register us away or
    // make us answer for it.
    if (peer != superior) return;
    auto msg = common::parse_sip(bytes);
    if (!msg) return;
    if (!msg->is_request) return on_response(*msg, c, warnings, now);
    if (msg->method == "INVITE") return on_invite(*msg, peer, c);
    if (msg->method == "MESSAGE") return on_message(*msg, peer, c, warnings, now);
    if (msg->method == "ACK") return on_ack(*msg);
    if (msg->method == "CANCEL") return on_cancel(*msg, peer, c);
    // A request with a method not named here is dropped without an answer.
    if (msg->method == "BYE") return on_bye(*msg, peer, c);
}

runtime::Task<void> start() {
    auto c = cascade_settings();
    if (!c) {
        ZLOG_WARN("can not get gbconfig in udp server");
        ZLOG_ERROR("Meet error when start gb28181 cascade udp server task: can not read the configuration of gb28181");
        co_return;
    }
    // We send no media: an acknowledged invitation is over once the stream time-out has passed.
    const auto timeout = std::chrono::milliseconds(c->stream_timeout_ms);
    // Looks about four times per time-out, within 100 ms to 1 s: 4000 ms gives a check each 1000
    // ms, and 200 ms gives 100 rather than 50. An invitation can thus end about one tick late.
    runtime::every(std::clamp(timeout / 4, std::chrono::milliseconds(100), std::chrono::milliseconds(1000)), std::nullopt,
                   [c = *c, timeout]() -> runtime::Task<void> {
                       std::vector<std::shared_ptr<InviteTx>> silent;
                       {
                           std::lock_guard lock(invites_mu());
                           // Collected under the lock but ended after it, because
                           // end_invitations() locks for itself.
                           silent = invites().take_silent(InviteTx::Clock::now(), timeout);
                       }
                       end_invitations(c, silent, false);
                       co_return;
                   });
    auto socket = common::GB28181_CASCADE_UDP_SOCKET().get();
    auto warnings = common::datagram_warnings(kLogTarget);
    auto handler = [c = *c, warnings](std::string_view bytes, const std::string& peer) {
        // Caught for each datagram, so that one failing message does not end the receive loop.
        try {
            // Resolved for each datagram, as for each send: a name may move.
            const auto superior = superior_address(c);
            // A superior that does not resolve is passed as an empty text, which matches no
            // ip:port, so the datagram is dropped.
            handle_datagram(bytes, peer, superior.value_or(std::string()), c, *warnings);
        } catch (const std::exception& e) {
            ZLOG_ERROR("meet exception when handle the datagram from {} : {}", peer, e.what());
        }
    };
    auto result = co_await common::receive_each(std::move(socket), handler);
    if (!result) ZLOG_ERROR("Meet error when start gb28181 cascade udp server task: {}", result.error());
}

}  // namespace zeri::gb28181::up
