#include <chrono>

#include "core/runtime.h"
#include "gb28181/common/ids.h"
#include "gb28181/common/registry.h"
#include "gb28181/up/messages.h"
#include "gb28181/up/state.h"
#include "gb28181/up/timed_task.h"
#include "logger/log.h"

namespace zeri::gb28181::up::timed_task {
ZLOG_FILE_TARGET()

namespace {
// Draws for a number that is free; the chance of needing more is negligible below a million channels.
constexpr int kDraws = 32;

// Gives `key` (device id + "_" + channel id) a number unless it has one.
void number_channel(CascadeChannelList& map, const std::string& key, const std::string& channel,
                    const std::string& server_id, const std::string& domain_id) {
    if (map.numbered(key)) return;
    bool given = false;
    for (int i = 0; i < kDraws && !given; ++i) {
        auto n = make_device_id(channel, server_id, domain_id, common::make_six_sn());
        if (!n) break;
        // A number already given, or the gateway's own, is drawn again in the random digits.
        if (i > 0 && n->size() >= 20) n = n->substr(0, 14) + common::make_six_sn() + n->substr(20);
        if (*n == server_id) continue;
        const auto got = map.give(key, std::move(*n));
        given = got != CascadeChannelList::Give::taken;  // numbered meanwhile counts as given
    }
    if (!given && map.first_warning(key))
        ZLOG_WARN("can not give the channel {} a number for the super platform", common::loggable_id(channel));
}

}  // namespace

void number_channels(const std::string& server_id, const std::string& domain_id) {
    // The lists as they stand, read without the channel registry's lock: it is never held together
    // with ours.
    auto& map = GB28181_CASCADE_CHANNEL_LIST();
    for (const auto& [device, list] : common::GB28181_CHANNEL_LIST().all())
        for (std::size_t i = 0; i < list.size(); ++i) {
            const std::string channel(list.table->id(i));
            number_channel(map, device + "_" + channel, channel, server_id, domain_id);
        }
}

void start_alloc_device_id(std::chrono::milliseconds period) {
    auto c = cascade_settings();
    if (!c) {
        ZLOG_WARN("can not get gbconfig in device regist task");
        ZLOG_ERROR(
            "Meet error when start alloc device_id to super gb28181 platform task: can not read the configuration of gb28181");
        return;
    }
    runtime::every(period, std::nullopt, [c = *c]() -> runtime::Task<void> {
        number_channels(c.server_id, c.domain_id);
        co_return;
    });
}

}  // namespace zeri::gb28181::up::timed_task
