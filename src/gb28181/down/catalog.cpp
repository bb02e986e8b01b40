#include "gb28181/down/catalog.h"

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <unordered_map>

#include <fmt/format.h>

#include "core/json.h"
#include "core/trim.h"
#include "gb28181/common/ids.h"
#include "gb28181/common/registry.h"
#include "gb28181/common/udp_receive.h"
#include "gb28181/down/answer.h"
#include "gb28181/down/sip_register.h"
#include "gb28181/down/udp_sender.h"
#include "logger/log.h"

namespace zeri::gb28181::down {
ZLOG_FILE_TARGET()

using common::Channel;
using common::SipMessage;

namespace {

// Parts of catalogs that came in several MESSAGEs, by device and SN. A gathering counts distinct
// channel ids towards SumNum, so a retransmitted part cannot close it early; once closed it is
// kept for a SIP transaction's lifetime, so that a late retransmission does not open a new one
// that would replace the list with that part alone.
struct Gathering {
    std::uint64_t serial = 0;  // which wait belongs to this gathering
    std::uint32_t sum_num = 0;
    common::ChannelTable items;  // one per channel id, in the order they came
    std::set<std::string> ids;
    std::set<std::string> origins;         // Call-ID and CSeq of each part taken
    std::set<std::size_t> fingerprints;    // and its items
    std::optional<std::chrono::steady_clock::time_point> closed;
};

constexpr std::size_t kMaxGatherings = 4096;
constexpr std::size_t kMaxGatheredItems = 100000;
// All open gatherings together hold no more channels than the lists may.
constexpr std::size_t kMaxGatheredInAll = common::kMaxChannels;
constexpr auto kClosedKept = std::chrono::seconds(32);

struct Gatherings {
    std::mutex mu;
    std::map<std::pair<std::string, std::string>, Gathering> by_key;  // open and recently closed
    std::uint64_t next_serial = 1;
    std::size_t items = 0;  // in the open ones
};

Gatherings& GATHERINGS() {
    static Gatherings g;
    return g;
}

std::size_t fingerprint(const std::vector<Channel>& items) {
    std::string text;
    for (const auto& item : items) text += json::compact(common::channel_to_json(item)) + "\n";
    return std::hash<std::string>{}(text);
}

bool repeats(const Gathering& g, const std::string& origin, std::size_t print) {
    return (!origin.empty() && g.origins.contains(origin)) || g.fingerprints.contains(print);
}

// Takes the gathered items and keeps the gathering as closed.
common::ChannelTable close(Gatherings& all, Gathering& g) {
    g.closed = std::chrono::steady_clock::now();
    g.ids.clear();
    all.items -= g.items.size();
    return std::exchange(g.items, {});
}

// Closed long enough that a retransmission of its parts can no longer come.
bool expired(const Gathering& g, std::chrono::steady_clock::time_point now) {
    return g.closed && now - *g.closed > kClosedKept;
}

void forget_closed(Gatherings& g) {
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(g.by_key, [&](const auto& kv) { return expired(kv.second, now); });
}

// Ends a gathering when it is still open and the one the wait was started for.
std::optional<common::ChannelTable> close_gathering(const std::pair<std::string, std::string>& key, std::uint64_t serial) {
    auto& g = GATHERINGS();
    std::lock_guard lock(g.mu);
    auto it = g.by_key.find(key);
    if (it == g.by_key.end() || it->second.serial != serial || it->second.closed) return std::nullopt;
    return close(g, it->second);
}

// Catalog bodies waiting to be read and merged, in the order they came. Bounded in bytes: a
// device that sends faster than its catalogs are merged loses the excess, not our memory.
struct CatalogWork {
    std::string device_id;
    std::string body;
    PartOrigin origin;
};

constexpr std::size_t kMaxWaitingBytes = std::size_t{64} << 20;

struct CatalogQueue {
    std::mutex mu;
    std::deque<CatalogWork> waiting;
    std::size_t bytes = 0;
    bool running = false;
};

CatalogQueue& CATALOG_QUEUE() {
    static CatalogQueue q;
    return q;
}

void read_and_take(CatalogWork& w) {
    auto catalog = common::read_catalog_response(w.body);
    if (!catalog) {
        ZLOG_WARN("Meet exception when try to parse catalog response,{}", catalog.error());
        return;
    }
    ZLOG_INFO("Parse catalog response success!");
    take_catalog_part(w.device_id, std::move(*catalog), w.origin);
}

runtime::Task<void> drain_catalogs() {
    auto& q = CATALOG_QUEUE();
    for (;;) {
        CatalogWork w;
        {
            std::lock_guard lock(q.mu);
            if (q.waiting.empty()) {
                q.running = false;
                co_return;
            }
            w = std::move(q.waiting.front());
            q.waiting.pop_front();
            q.bytes -= w.body.size();
        }
        try {
            read_and_take(w);
        } catch (const std::exception& e) {
            ZLOG_ERROR("meet exception when merge the catalog of device {} : {}", w.device_id, e.what());
        }
    }
}

}  // namespace

void take_catalog_message(const std::string& from_device, std::string body, PartOrigin from) {
    auto& q = CATALOG_QUEUE();
    {
        std::lock_guard lock(q.mu);
        if (q.bytes + body.size() > kMaxWaitingBytes) {
            ZLOG_WARN("too many catalog messages wait to be merged, drop the one of device {}", from_device);
            return;
        }
        q.bytes += body.size();
        q.waiting.push_back({from_device, std::move(body), std::move(from)});
        if (q.running) return;
        q.running = true;
    }
    runtime::spawn([]() -> runtime::Task<void> { co_await drain_catalogs(); });
}

std::expected<SipMessage, std::string> make_catalog_query(std::string_view sip_host, std::uint16_t sip_port,
                                                          std::string_view device_id, std::string_view device_domain,
                                                          std::string_view server_id, std::string_view domain_id) {
    if (!common::is_gb_id(device_id)) return std::unexpected(std::string("the device id is not 20 digits"));
    auto via = common::make_via(sip_host, sip_port, common::make_branch());
    if (!via) return std::unexpected(via.error());
    SipMessage m;
    m.method = "MESSAGE";
    m.uri = fmt::format("sip:{}@{}", device_id, device_domain);
    m.body = fmt::format(
        "<?xml version=\"1.0\" encoding=\"GB2312\"?>\n<Query>\n<CmdType>Catalog</CmdType>\n<SN>{}</SN>\n"
        "<DeviceID>{}</DeviceID>\n</Query>",
        common::make_sn(), device_id);
    m.add("Via", std::move(*via));
    m.add("Max-Forwards", "70");
    m.add("From", fmt::format("<sip:{}@{}>;tag={}", server_id, domain_id, common::make_tag()));
    m.add("To", fmt::format("<{}>", m.uri));
    m.add("Call-ID", common::make_call_id());
    m.add("Content-Type", "Application/MANSCDP+xml");
    m.add("CSeq", "1 MESSAGE");
    m.add("Content-Length", std::to_string(m.body.size()));
    m.add("Server", std::string(kServerName));
    return m;
}

runtime::Task<std::expected<void, std::string>> send_query_request(common::DeviceRegistInfo device) {
    co_await core::sleep_for(std::chrono::seconds(1));
    const auto g = gateway_settings();
    if (!g) {
        ZLOG_WARN("can not get gbconfig in update catalog task");
        co_return std::unexpected(std::string("can not read the configuration of gb28181"));
    }
    // A device that said goodbye has no address to ask.
    if (device.external_ip.empty() || device.external_port == 0) co_return std::expected<void, std::string>{};
    auto query = make_catalog_query(g->sip_host, g->sip_port, device.device_id, device.device_id.substr(0, 10),
                                    g->server_id, g->domain_id);
    if (!query) {
        ZLOG_WARN("We meet exception when make catalog query request : {}", query.error());
        co_return std::expected<void, std::string>{};
    }
    const auto target = fmt::format("{}:{}", device.external_ip, device.external_port);
    (void)send(query->to_string(), target, g->local_text, g->is_debug);
    co_return std::expected<void, std::string>{};
}

namespace {

// What a report says of a channel's state: status, address and port.
void take_state(Channel& c, const Channel& report, std::uint64_t now) {
    c.status = report.status == "ON" ? "ONLINE" : "OFFLINE";
    c.ip_address = report.ip_address;
    c.port = report.port;
    c.update_time = now;
}

// A reported channel as the list keeps it.
Channel listed(const Channel& report, std::uint64_t now) {
    Channel c = report;
    take_state(c, report, now);
    c.type = common::get_device_type_from_id(c.device_id);
    return c;
}

// The device's channels after a catalog of the items `taken` (their places in `items`): known
// channels keep all but their state and stay in place, new ones are appended, missing ones go.
common::DeviceChannels merge(const common::DeviceChannels* known, const common::ChannelTable& items,
                             const std::vector<std::size_t>& taken, std::uint64_t now, std::size_t limit) {
    common::ChannelTable table;
    std::vector<bool> started;
    const auto add = [&](const Channel& c, bool is_started) {
        if (started.size() >= limit) return;
        table.push_back(c);
        started.push_back(is_started);
    };
    if (!known) {
        // A first list keeps the items as they come, repeats included.
        for (auto i : taken) add(listed(items.at(i), now), false);
    } else {
        // Each id meets the first channel of its id, known or new, and the last report of it counts.
        struct Reports {
            std::size_t first, last;
            bool known = false;
        };
        std::unordered_map<std::string_view, Reports> by_id;
        by_id.reserve(taken.size());
        for (auto i : taken) by_id.try_emplace(items.id(i), Reports{i, i}).first->second.last = i;
        for (std::size_t k = 0; k < known->size(); ++k) {
            auto found = by_id.find(known->table->id(k));
            if (found == by_id.end()) continue;
            auto c = known->table->at(k);
            if (!std::exchange(found->second.known, true)) take_state(c, items.at(found->second.last), now);
            add(c, known->started[k]);
        }
        for (auto i : taken) {
            const auto& r = by_id.at(items.id(i));
            if (r.known || r.first != i) continue;
            auto c = listed(items.at(i), now);
            if (r.last != i) take_state(c, items.at(r.last), now);
            add(c, false);
        }
    }
    table.shrink_to_fit();
    return {std::make_shared<const common::ChannelTable>(std::move(table)), std::move(started)};
}

}  // namespace

void update_channels(const std::string& device_id, const common::ChannelTable& items, std::uint64_t now,
                     common::ChannelList& list) {
    std::vector<std::size_t> taken;
    taken.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i)
        if (common::is_gb_id(items.id(i))) taken.push_back(i);
    const std::size_t reported = taken.size();
    const auto dropped = list.update(device_id, std::min(reported, kMaxChannelsPerDevice),
                                     [&](const common::DeviceChannels* known, std::size_t room) {
                                         const auto limit = std::min(kMaxChannelsPerDevice, room);
                                         if (taken.size() > limit) taken.resize(limit);
                                         return merge(known, items, taken, now, limit);
                                     });
    for (const auto& d : dropped)
        ZLOG_INFO("the device {} is not registered any more, drop its {} channels to make room for device {}", d.device_id,
                  d.channels, device_id);
    // A gone device's list can be megabytes in small pieces, which the allocator keeps unless asked.
    if (!dropped.empty()) core::trim_memory();
    if (taken.size() < reported)
        ZLOG_WARN("the catalog of device {} has {} channels, keep the first {}", device_id, reported, taken.size());
    ZLOG_INFO("update channels success for device {}", device_id);
}

void take_catalog_part(const std::string& from_device, common::CatalogResponse part, const PartOrigin& from,
                       std::chrono::milliseconds wait) {
    if (part.device_id != from_device) {
        ZLOG_WARN("drop a catalog whose DeviceID is not the device that sent it : {}", from_device);
        return;
    }
    std::set<std::string> part_ids;
    for (const auto& item : part.items) part_ids.insert(item.device_id);
    if (part.sum_num <= part_ids.size()) {
        update_channels(from_device, common::ChannelTable(part.items), now_seconds());
        return;
    }
    auto key = std::pair{from_device, part.sn};
    const auto origin = from.call_id.empty() ? std::string() : from.call_id + "\n" + from.cseq;
    const auto print = fingerprint(part.items);
    auto& g = GATHERINGS();
    std::optional<common::ChannelTable> complete;
    std::uint64_t wait_for = 0;
    {
        std::lock_guard lock(g.mu);
        auto it = g.by_key.find(key);
        if (it != g.by_key.end() && repeats(it->second, origin, print) &&
            !expired(it->second, std::chrono::steady_clock::now()))
            return;  // a retransmission adds nothing
        if (it != g.by_key.end() && it->second.closed) {
            g.by_key.erase(it);
            it = g.by_key.end();
        }
        if (it == g.by_key.end()) {
            if (g.by_key.size() >= kMaxGatherings) forget_closed(g);
            if (g.by_key.size() >= kMaxGatherings) {
                ZLOG_WARN("too many catalogs in several parts at once, drop the one of device {}", from_device);
                return;
            }
            it = g.by_key.emplace(key, Gathering{.serial = g.next_serial++, .sum_num = part.sum_num}).first;
            wait_for = it->second.serial;
        }
        auto& gathering = it->second;
        // No catalog has more parts than channels.
        if (gathering.fingerprints.size() >= kMaxGatheredItems) return;
        if (!origin.empty()) gathering.origins.insert(origin);
        gathering.fingerprints.insert(print);
        for (const auto& item : part.items)
            if (gathering.items.size() < kMaxGatheredItems && g.items < kMaxGatheredInAll &&
                gathering.ids.insert(item.device_id).second) {
                gathering.items.push_back(item);
                ++g.items;
            }
        if (gathering.ids.size() >= gathering.sum_num) complete = close(g, gathering);
    }
    if (complete) {
        update_channels(from_device, *complete, now_seconds());
        return;
    }
    if (wait_for == 0) return;
    runtime::spawn([key = std::move(key), wait_for, wait]() -> runtime::Task<void> {
        co_await core::sleep_for(wait);
        if (auto items = close_gathering(key, wait_for)) {
            ZLOG_WARN("the catalog of device {} did not come whole in time, merge the {} channels that came", key.first,
                      items->size());
            update_channels(key.first, *items, now_seconds());
        }
    });
}

void set_started(const std::string& device_id, const std::string& channel_id, bool started) {
    common::GB28181_CHANNEL_LIST().set_start_state(device_id, channel_id, started);
}

}  // namespace zeri::gb28181::down
