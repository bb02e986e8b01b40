// Device registration: the answer to a REGISTER (every device is challenged with a digest of
// nonces we issued), the record it makes and the registry changes it brings.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "gb28181/common/records.h"
#include "gb28181/common/registry.h"
#include "gb28181/common/sip.h"
#include "gb28181/down/udp_sender.h"
#include "util/signed_text.h"

namespace zeri::gb28181::down {

// Nonces of our 401 answers: the issue time and a random part signed with a key of this process,
// so nothing is kept per challenge. A nonce is good for 5 minutes; each nonce count is accepted
// once and must grow (a digest without qop uses its nonce once).
class NonceBook {
public:
    enum class Verdict { Fresh, Stale, Unknown, Replayed };

    explicit NonceBook(std::chrono::milliseconds life = std::chrono::minutes(5));
    std::string issue(std::uint64_t now_ms);
    // Fresh is recorded: the same nonce and count are Replayed afterwards.
    Verdict check(std::string_view nonce, std::string_view nc, std::uint64_t now_ms);

private:
    std::chrono::milliseconds life_;
    util::TextSigner signer_;
    std::mutex mu_;
    std::map<std::string, std::int64_t, std::less<>> last_nc_;
    std::size_t prune_at_ = 1024;
};

NonceBook& REGISTER_NONCES();

std::uint64_t now_ms();
std::uint64_t now_seconds();

// 200, 401 or 404 (403 for a device id that is not 20 digits); an error when the request lacks a
// header the answer copies, or its Authorization cannot be read. Whether the registry has room for
// the device is answer_register's to decide.
std::expected<common::SipMessage, std::string> make_register_response(const common::SipMessage& req,
                                                                      const Gateway& g, NonceBook& nonces,
                                                                      std::uint64_t now_ms);

// The answer to a REGISTER from `peer` ("ip:port") and the registry change it brings. A 200 with a
// non-zero Expires registers the device, and the registry's decision is the answer: a new device
// it has no room for is answered 403 and left out. A 200 with Expires 0 removes the device; its
// channels stay. `device` is the record of a REGISTER answered 200 (the registered one carries the
// peer's address), for the catalog query that follows; none when the REGISTER made no record.
struct Registration {
    common::SipMessage answer;
    std::optional<common::DeviceRegistInfo> device;
};
std::expected<Registration, std::string> answer_register(const common::SipMessage& req, const std::string& peer,
                                                         const Gateway& g, NonceBook& nonces, std::uint64_t now_ms,
                                                         common::DeviceList& devices = common::GB28181_DEVICE_LIST(),
                                                         common::ChannelList& channels = common::GB28181_CHANNEL_LIST());
std::expected<common::SipMessage, std::string> make_200response(const common::SipMessage& req);
std::expected<common::SipMessage, std::string> make_404response(const common::SipMessage& req);
std::expected<common::SipMessage, std::string> make_403response(const common::SipMessage& req);
std::expected<common::SipMessage, std::string> make_digest_401response(const common::SipMessage& req,
                                                                         std::string_view realm, std::string_view nonce,
                                                                         bool stale);

// The record a REGISTER makes (addresses, times and state are filled by update_device).
std::expected<common::DeviceRegistInfo, std::string> parse_register(const common::SipMessage& req);
common::DeviceList::Registered update_device(common::DeviceRegistInfo device, const std::string& peer_ip,
                                             std::uint16_t peer_port,
                                             common::DeviceList& devices = common::GB28181_DEVICE_LIST());
void delete_device(const std::string& device_id, common::DeviceList& devices = common::GB28181_DEVICE_LIST(),
                   common::ChannelList& channels = common::GB28181_CHANNEL_LIST());

}  // namespace zeri::gb28181::down
