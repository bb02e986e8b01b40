/*
 * Carries out single requests to devices: each call reads the current settings, finds the device's
 * address, builds a SIP message, sends it and reports the first step that failed. The calls on
 * devices and channels go straight to the registries. A stream is ended in two calls, send_bye and
 * then end_invitation with the Call-ID it returned, because sending the BYE leaves the invitation
 * in place. Success of a send means that the datagram left; what the device answers arrives
 * through the receiving loop.
 */
#include "gb28181/gateway.h"

#include <fmt/format.h>

#include "gb28181/common/registry.h"
#include "gb28181/down/catalog.h"
#include "gb28181/down/device_control.h"
#include "gb28181/down/invite.h"
#include "gb28181/down/udp_sender.h"

namespace zeri::gb28181 {

namespace {

// "external_ip:external_port" of a registered device (IPv6 in brackets), whatever its state.
std::optional<std::string> device_address(const std::string& device_id) {
    const auto device = common::GB28181_DEVICE_LIST().find(device_id);
    if (!device) return std::nullopt;
    // Only an IPv6 address holds a colon of its own; the brackets keep its last group apart from
    // the port.
    if (device->external_ip.find(':') != std::string::npos)
        return fmt::format("[{}]:{}", device->external_ip, device->external_port);
    return fmt::format("{}:{}", device->external_ip, device->external_port);
}

// The returned std::unexpected<Failure> converts to each std::expected used here, whether its
// value is a string or void.
std::unexpected<Failure> failed(Failure::Step step, std::string text = {}) {
    return std::unexpected(Failure{step, std::move(text)});
}

}  // namespace

std::vector<DeviceRegistInfo> devices() { return common::GB28181_DEVICE_LIST().snapshot(); }

bool rename_device(const std::string& device_id, std::string name) {
    return common::GB28181_DEVICE_LIST().rename(device_id, std::move(name));
}

bool erase_device(const std::string& device_id) { return common::forget_device(device_id); }

void visit_channels(const std::string& device_id, const std::function<void(const Channel&)>& visit) {
    const auto found = common::GB28181_CHANNEL_LIST().find(device_id);
    if (!found) return;
    for (std::size_t i = 0; i < found->size(); ++i) visit(found->at(i));
}

// The ids are taken by value because a coroutine can outlive the caller's arguments while it is
// suspended.
runtime::Task<std::expected<std::string, Failure>> invite(std::string device_id, std::string channel_id,
                                                           std::chrono::milliseconds answer_limit) {
    const auto g = down::gateway_settings();
    if (!g) co_return failed(Failure::Step::settings);
    // The device before the port: nothing is reserved for a device that is not there.
    const auto target = common::is_gb_id(device_id) ? device_address(device_id) : std::nullopt;
    // An id that is_gb_id refuses and a device that is not in the list give the same failure.
    if (!target) co_return failed(Failure::Step::device);
    // The port and the record go again when building or sending fails, or no final answer comes.
    auto started = co_await down::start_invitation(*g, device_id, channel_id, *target, answer_limit);
    if (started) co_return std::move(*started);
    // The send case leaves the switch for the return below it, so a step added to InviteFailure
    // without a case here would be reported as a send failure.
    switch (started.error().step) {
        case down::InviteFailure::Step::port:
            co_return failed(Failure::Step::port, std::move(started.error().text));
        case down::InviteFailure::Step::build:
            co_return failed(Failure::Step::build, std::move(started.error().text));
        case down::InviteFailure::Step::send:
            break;
    }
    co_return failed(Failure::Step::send, std::move(started.error().text));
}

std::expected<std::string, Failure> send_bye(std::string_view device_id, std::string_view channel_id) {
    const auto g = down::gateway_settings();
    if (!g) return failed(Failure::Step::settings);
    // Ids reach SIP only from the record, whose ids the INVITE's builder checked.
    auto found = down::find_invitation(device_id, channel_id);
    if (!found) return failed(Failure::Step::invitation);
    // Both names refer into `found`, which has to live until the last use of them at the end of
    // the function.
    auto& [call_id, info] = *found;
    // The first ten characters of the channel id go in as a separate argument:
    // 34020000001320000001 gives 3402000000. A shorter id is used whole, since substr stops at its
    // end.
    auto bye = down::make_bye(call_id, info.from_tag, info.to_tag, g->sip_host, g->sip_port, info.channel_id,
                              std::string_view(info.channel_id).substr(0, 10), g->server_id, g->domain_id);
    if (!bye) return failed(Failure::Step::build, std::move(bye.error()));
    const std::string text = bye->to_string();
    const auto target = device_address(std::string(device_id));
    if (!target) return failed(Failure::Step::device);
    if (auto sent = down::send(text, *target, g->local_text, g->is_debug); !sent)
        return failed(Failure::Step::send, std::move(sent.error()));
    // call_id names a part of `found`, which a plain return would copy; the move hands the string
    // over.
    return std::move(call_id);
}

runtime::Task<bool> end_invitation(std::string call_id) { co_return co_await down::end_invitation(std::move(call_id)); }

std::expected<void, Failure> query_catalog(const std::string& device_id) {
    const auto g = down::gateway_settings();
    if (!g) return failed(Failure::Step::settings);
    // Built before the device is looked up, so an id the builder refuses is reported as a build
    // failure and not as a missing device. substr from 0 is valid for an empty id too.
    auto query = down::make_catalog_query(g->sip_host, g->sip_port, device_id, std::string_view(device_id).substr(0, 10),
                                          g->server_id, g->domain_id);
    if (!query) return failed(Failure::Step::build, std::move(query.error()));
    const std::string text = query->to_string();
    const auto target = device_address(device_id);
    if (!target) return failed(Failure::Step::device);
    if (auto sent = down::send(text, *target, g->local_text, g->is_debug); !sent)
        return failed(Failure::Step::send, std::move(sent.error()));
    return {};
}

// Looks up the address before building, the other way round from send_bye and query_catalog, so an
// unknown device is reported as such even when the message could not have been built either.
std::expected<void, Failure> send_ptz(const std::string& device_id, const std::string& channel_id,
                                      std::string_view word) {
    const auto g = down::gateway_settings();
    if (!g) return failed(Failure::Step::settings);
    // The device first: a MESSAGE built for nobody would leave its record behind.
    const auto target = device_address(device_id);
    if (!target) return failed(Failure::Step::device);
    // The ten-character prefix comes from the device id here, while send_bye cuts it from the
    // channel id. The channel id itself is passed twice.
    auto message = down::make_ptz_message(g->sip_host, g->sip_port, channel_id, std::string_view(device_id).substr(0, 10),
                                          g->server_id, g->domain_id, channel_id, word);
    if (!message) return failed(Failure::Step::build, std::move(message.error()));
    // A command that did not leave is forgotten by the sender.
    if (auto sent = down::send_ptz(*message, *target, g->local_text, g->is_debug); !sent)
        return failed(Failure::Step::send, std::move(sent.error()));
    return {};
}

}  // namespace zeri::gb28181
