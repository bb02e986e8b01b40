/*
 * Answers REGISTER requests by digest authentication and carries the accepted ones into the device
 * registry. answer_register runs the whole path: make_register_response picks the status, and only
 * a 200 goes on to parse_register and then to update_device or, with Expires 0, to delete_device.
 * A REGISTER without Authorization is answered 401 with a signed nonce; the device repeats it with
 * a digest over that nonce, and NonceBook checks signature, age and count. The book remembers only
 * the last count of each accepted nonce, guarded by its mutex.
 */
#include "gb28181/down/sip_register.h"

#include <charconv>

#include <fmt/format.h>

#include "gb28181/common/digest.h"
#include "gb28181/common/ids.h"
#include "gb28181/common/registry.h"
#include "gb28181/down/answer.h"
#include "logger/log.h"
#include "logger/repeats.h"
#include "util/token.h"

namespace zeri::gb28181::down {
ZLOG_FILE_TARGET()

using common::SipMessage;

namespace {

// Widths of the first two parts of a nonce: the issue time in milliseconds as zero-padded hex,
// then random hex digits; the signer's MAC follows. check cuts the text at these widths, so the
// 016 in issue's format has to stay equal to kStampHex.
constexpr std::size_t kStampHex = 16, kRandomHex = 16;

std::optional<std::uint64_t> hex_u64(std::string_view s) {
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
    // The whole text has to be hex: "0000000a" gives 10, while "1g" gives nothing because parsing
    // stops before the end.
    if (s.empty() || ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// An absent or unreadable header gives an empty string, which is not 20 digits, so
// make_register_response ends in its 403.
std::string user_of(const std::string* name_addr) {
    if (!name_addr) return {};
    auto na = common::parse_name_addr(*name_addr);
    if (!na) return {};
    auto uri = common::parse_sip_uri(na->uri);
    return uri ? uri->user : std::string();
}

// The Expires of a REGISTER in seconds; 3600 when it has none that is a number.
std::uint32_t expires_of(const SipMessage& req) {
    std::uint32_t v = 3600;
    // Falling back to 3600 rather than 0 matters, since 0 means the device signs off. "60" gives
    // 60; "60s", "-1" and 4294967296, which is past 32 bits, all give 3600.
    if (const auto* e = req.header("Expires")) {
        std::uint32_t n = 0;
        auto [p, ec] = std::from_chars(e->data(), e->data() + e->size(), n);
        if (!e->empty() && ec == std::errc{} && p == e->data() + e->size()) v = n;
    }
    return v;
}

void warn_no_room(std::string_view device_id) {
    // Any sender can make up new device ids as fast as it sends: one line a second, with the count.
    static logger::Repeats refused("refuse the regist request of a device, the gateway holds as many devices as it may");
    ZLOG_WARN_REPEATED(refused, logger::Repeats::Clock::now(),
                       "refuse the regist request of device {}, the gateway holds as many devices as it may", device_id);
}

std::expected<SipMessage, std::string> register_answer(const SipMessage& req, int status, std::string reason,
                                                       bool with_expires) {
    auto out = answer_head(req, status, std::move(reason));
    if (!out) return out;
    if (auto r = copy_header(req, *out, "Contact", "Contact"); !r) return std::unexpected(r.error());
    // The request's own text is echoed, not the number expires_of reads from it. Only the 401 goes
    // without it.
    if (with_expires)
        if (const auto* e = req.header("Expires")) out->add("Expires", *e);
    out->add("Content-Length", "0");
    out->add("Server", std::string(kServerName));
    return out;
}

}  // namespace

NonceBook::NonceBook(std::chrono::milliseconds life) : life_(life) {}

std::string NonceBook::issue(std::uint64_t now_ms) {
    return signer_.sign(fmt::format("{:016x}", now_ms) + common::random_chars(kRandomHex, "0123456789abcdef"));
}

// Tests run from the stateless to the stateful: length, signature, age, and last the count under
// the lock. Text that fails the signature therefore never reaches the map. With one nonce, counts
// 00000001 and then 00000002 are Fresh, and 00000001 again is Replayed. An empty nc counts as 0,
// so such a nonce passes once and the second time 0 >= 0 refuses it.
NonceBook::Verdict NonceBook::check(std::string_view nonce, std::string_view nc, std::uint64_t now_ms) {
    if (nonce.size() != kStampHex + kRandomHex + util::TextSigner::kMacSize) return Verdict::Unknown;
    if (!signer_.verify(nonce)) return Verdict::Unknown;
    const auto issued = hex_u64(nonce.substr(0, kStampHex));
    // A stamp later than now can appear when the system clock was set back. Refusing it also keeps
    // the unsigned subtraction below from wrapping around to a huge age.
    if (!issued || *issued > now_ms) return Verdict::Unknown;
    // With the default life of 300000 ms, a nonce exactly that old still passes and one a
    // millisecond older is Stale.
    if (now_ms - *issued > static_cast<std::uint64_t>(life_.count())) return Verdict::Stale;
    std::int64_t count = 0;
    if (!nc.empty()) {
        auto v = hex_u64(nc);
        if (!v) return Verdict::Unknown;
        count = static_cast<std::int64_t>(*v);
    }
    std::lock_guard lock(mu_);
    // Sweeps out entries past their life, which the age test above would turn away before the map
    // is asked. The next sweep waits until the map has doubled, with a floor of 1024: 700 entries
    // left give 1400, 100 left give 1024. That keeps the full walk from running on every call.
    if (last_nc_.size() >= prune_at_) {
        std::erase_if(last_nc_, [&](const auto& entry) {
            const auto t = hex_u64(std::string_view(entry.first).substr(0, kStampHex)).value_or(0);
            return now_ms - t > static_cast<std::uint64_t>(life_.count());
        });
        prune_at_ = std::max<std::size_t>(1024, last_nc_.size() * 2);
    }
    auto it = last_nc_.find(nonce);
    // The count has to grow strictly; gaps are accepted, so a lost request does not block the next
    // one.
    if (it != last_nc_.end() && it->second >= count) return Verdict::Replayed;
    if (it == last_nc_.end()) last_nc_.emplace(std::string(nonce), count);
    else it->second = count;
    return Verdict::Fresh;
}

// One book for the process, made at the first call. Accepted counts live inside a book, so a
// replay is noticed only when both requests are checked by the same one.
NonceBook& REGISTER_NONCES() {
    static NonceBook book;
    return book;
}

// Wall-clock time, so a step of the system clock changes the measured age of nonces already
// issued.
std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

std::uint64_t now_seconds() { return now_ms() / 1000; }

std::expected<SipMessage, std::string> make_200response(const SipMessage& req) {
    return register_answer(req, 200, "OK", true);
}
std::expected<SipMessage, std::string> make_404response(const SipMessage& req) {
    return register_answer(req, 404, "NotFound", true);
}
std::expected<SipMessage, std::string> make_403response(const SipMessage& req) {
    return register_answer(req, 403, "Forbidden", true);
}

// stale=TRUE tells the device that its digest was right and only the nonce too old, so it can
// repeat the request with the new nonce without asking for the password again.
std::expected<SipMessage, std::string> make_digest_401response(const SipMessage& req, std::string_view realm,
                                                                 std::string_view nonce, bool stale) {
    auto out = register_answer(req, 401, "Unauthorized", false);
    if (!out) return out;
    out->add("WWW-Authenticate", fmt::format(R"(Digest realm="{}", nonce="{}", opaque="", stale={}, algorithm=MD5, qop="auth")",
                                             realm, nonce, stale ? "TRUE" : "FALSE"));
    return out;
}

std::expected<SipMessage, std::string> make_register_response(const SipMessage& req, const Gateway& g,
                                                                NonceBook& nonces, std::uint64_t now) {
    auto ruri = common::parse_sip_uri(req.uri);
    // The request URI is judged before the sender: one without a user part, or with another
    // server's id, is a 404 whatever From and Authorization say.
    if (!ruri || ruri->user.empty()) return make_404response(req);
    if (ruri->user != g.server_id) {
        ZLOG_WARN("the request server id {} is not match the server id of Orvane {}", common::loggable_id(ruri->user),
                  g.server_id);
        return make_404response(req);
    }
    const auto* from = req.header("From");
    if (!from) return std::unexpected(common::missing_header("From"));
    const auto device_id = user_of(from);
    if (!common::is_gb_id(device_id)) {
        ZLOG_WARN("refuse the regist request whose device id is not 20 digits");
        return make_403response(req);
    }
    ZLOG_INFO("received regist request from device {}", device_id);

    // Each challenge carries a newly issued nonce, so a refused device can try again at once.
    const auto challenge = [&](bool stale) { return make_digest_401response(req, g.domain_id, nonces.issue(now), stale); };
    const auto* auth = req.header("Authorization");
    if (!auth) return challenge(false);
    auto cred = common::read_digest_credentials(*auth);
    if (!cred) return std::unexpected("can not read the authorization : " + cred.error());

    // The username has to equal the user in From, because the device is registered under that id.
    // The method is fixed to REGISTER, so a digest computed for another kind of request does not
    // match.
    const bool matches = cred->username == device_id && cred->realm == g.domain_id &&
                         util::same_secret(common::digest_response(*cred, g.password, "REGISTER"), cred->response);
    if (!matches) {
        ZLOG_WARN("authorization for regist fail,maybe the response filed is invalid : {}", cred->response);
        return challenge(false);
    }
    // Asked only after the digest matched, because a Fresh verdict records the count. Asked
    // earlier, a request with a wrong password could use up a count that the real device still
    // needs.
    switch (nonces.check(cred->nonce, cred->nc, now)) {
        case NonceBook::Verdict::Fresh: return make_200response(req);
        case NonceBook::Verdict::Stale:
            ZLOG_INFO("the nonce of device {} is out of date, challenge it again", device_id);
            return challenge(true);
        case NonceBook::Verdict::Replayed:
            ZLOG_WARN("refuse a replayed authorization of device {}", device_id);
            return challenge(false);
        case NonceBook::Verdict::Unknown: break;
    }
    ZLOG_WARN("refuse an authorization with a nonce that was not issued by Orvane, device {}", device_id);
    return challenge(false);
}

// Checks neither the device id nor the credentials; answer_register calls it only once the answer
// is a 200.
std::expected<common::DeviceRegistInfo, std::string> parse_register(const SipMessage& req) {
    const auto* from = req.header("From");
    if (!from) return std::unexpected(common::missing_header("From"));
    const auto* via_text = req.header("Via");
    if (!via_text) return std::unexpected(common::missing_header("Via"));
    common::DeviceRegistInfo d;
    d.device_id = user_of(from);
    // The Via address is taken only when it states a port; otherwise both local fields keep their
    // defaults.
    if (auto via = common::parse_via(*via_text); via && via->port) {
        d.local_ip = via->host;
        d.local_port = *via->port;
    }
    d.device_type = common::get_device_type_from_id(d.device_id);
    d.signal_transport = "udp";
    d.media_transport = "udp";
    d.expires = expires_of(req);
    return d;
}

common::DeviceList::Registered update_device(common::DeviceRegistInfo device, const std::string& peer_ip,
                                             std::uint16_t peer_port, common::DeviceList& devices) {
    device.external_ip = peer_ip;
    device.external_port = peer_port;
    const auto now = now_seconds();
    device.latest_regist = device.update_time = device.first_regist_time = now;
    device.state = "online";
    // Copied because the record is moved into the registry on the next line, while the log lines
    // below still need the id.
    const std::string id = device.device_id;
    const auto registered = devices.register_device(std::move(device));
    switch (registered) {
        case common::DeviceList::Registered::updated:
            ZLOG_INFO("plan to add a new device, but the device has already existed,so just update it like a keep alive message : {}",
                      id);
            break;
        case common::DeviceList::Registered::added: ZLOG_INFO("add a new device successfully : {}", id); break;
        case common::DeviceList::Registered::refused: warn_no_room(id); break;
    }
    return registered;
}

void delete_device(const std::string& device_id, common::DeviceList& devices, common::ChannelList& channels) {
    // Its channels stay listed; a catalog of a registered device may take their room.
    if (common::forget_device(device_id, devices, channels))
        ZLOG_INFO("The device send expires 0 to say goodbye to us,and the device was removed successfully {}", device_id);
    else
        ZLOG_WARN("The device send expires 0 to say goodbye to us, so plan to remove the device,but can not find it in memory {}",
                  device_id);
}

std::expected<Registration, std::string> answer_register(const SipMessage& req, const std::string& peer,
                                                         const Gateway& g, NonceBook& nonces, std::uint64_t now_ms,
                                                         common::DeviceList& devices, common::ChannelList& channels) {
    auto answer = make_register_response(req, g, nonces, now_ms);
    if (!answer) return std::unexpected(std::move(answer.error()));
    Registration out{std::move(*answer), std::nullopt};
    // A 401, 403 or 404 ends here with no record, and the registry stays as it was.
    if (out.answer.status != 200) return out;
    auto device = parse_register(req);
    if (!device) return out;
    // Reached only after a 200, so signing off takes a valid digest just as registering does.
    if (device->expires == 0) {
        delete_device(device->device_id, devices, channels);
        out.device = std::move(*device);
        return out;
    }
    // Splits at the last colon, so the colons of an IPv6 host stay with the host. Brackets stay
    // too; to_sockaddr strips them when the address is used as a target.
    const auto colon = peer.rfind(':');
    std::uint16_t port = 0;
    std::from_chars(peer.data() + colon + 1, peer.data() + peer.size(), port);
    // update_device fills in its own copy, so the record returned to the caller needs the peer's
    // address set here. Its times and state stay unset.
    device->external_ip = peer.substr(0, colon);
    device->external_port = port;
    // The registry decides and stores in one step: a device it refuses is not answered 200.
    if (update_device(*device, device->external_ip, port, devices) == common::DeviceList::Registered::refused) {
        // Replaces the 200 made earlier. The device field stays empty, so no catalog query follows
        // for a device that was left out.
        auto refused = make_403response(req);
        if (!refused) return std::unexpected(std::move(refused.error()));
        out.answer = std::move(*refused);
        return out;
    }
    out.device = std::move(*device);
    return out;
}

}  // namespace zeri::gb28181::down
