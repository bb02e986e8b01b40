#include "gb28181/down/catalog.h"

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/json.h"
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
    std::vector<Channel> items;  // one per channel id, in the order they came
    std::set<std::string> ids;
    std::set<std::string> origins;         // Call-ID and CSeq of each part taken
    std::set<std::size_t> fingerprints;    // and its items
    std::optional<std::chrono::steady_clock::time_point> closed;
};

constexpr std::size_t kMaxGatherings = 4096;
constexpr std::size_t kMaxGatheredItems = 100000;
constexpr auto kClosedKept = std::chrono::seconds(32);

struct Gatherings {
    std::mutex mu;
    std::map<std::pair<std::string, std::string>, Gathering> by_key;  // open and recently closed
    std::uint64_t next_serial = 1;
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
std::vector<Channel> close(Gathering& g) {
    g.closed = std::chrono::steady_clock::now();
    g.ids.clear();
    return std::move(g.items);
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
std::optional<std::vector<Channel>> close_gathering(const std::pair<std::string, std::string>& key, std::uint64_t serial) {
    auto& g = GATHERINGS();
    std::lock_guard lock(g.mu);
    auto it = g.by_key.find(key);
    if (it == g.by_key.end() || it->second.serial != serial || it->second.closed) return std::nullopt;
    return close(it->second);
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

void update_channels(const std::string& device_id, std::vector<Channel> items, std::uint64_t now) {
    std::erase_if(items, [](const Channel& c) { return !common::is_gb_id(c.device_id); });
    if (items.size() > kMaxChannelsPerDevice) {
        ZLOG_WARN("the catalog of device {} has {} channels, keep the first {}", device_id, items.size(),
                  kMaxChannelsPerDevice);
        items.resize(kMaxChannelsPerDevice);
    }
    for (auto& c : items) {
        c.status = c.status == "ON" ? "ONLINE" : "OFFLINE";
        c.start_state = "NOTSTART";
        c.type = common::get_device_type_from_id(c.device_id);
        c.update_time = now;
    }
    // Built before taking the list's lock: the lock is shared by every device.
    std::unordered_set<std::string> reported;
    reported.reserve(items.size());
    for (const auto& item : items) reported.insert(item.device_id);
    common::GB28181_CHANNEL_LIST().edit(device_id, [&](std::vector<Channel>& known, bool was_known) {
        if (!was_known) {
            known = std::move(items);
        } else {
            // One pass by id: each item meets the first channel of its id, one appended earlier in
            // this merge included.
            std::unordered_map<std::string, std::size_t> first;
            first.reserve(known.size() + items.size());
            for (std::size_t i = 0; i < known.size(); ++i) first.try_emplace(known[i].device_id, i);
            for (auto& item : items) {
                auto found = first.find(item.device_id);
                if (found == first.end()) {
                    first.emplace(item.device_id, known.size());
                    known.push_back(std::move(item));
                    continue;
                }
                auto& c = known[found->second];
                c.status = std::move(item.status);
                c.ip_address = std::move(item.ip_address);
                c.port = item.port;
                c.update_time = now;
            }
            std::erase_if(known, [&](const Channel& c) { return !reported.contains(c.device_id); });
            // Only a list that came with repeated ids can still be over the bound here.
            if (known.size() > kMaxChannelsPerDevice) known.resize(kMaxChannelsPerDevice);
        }
    });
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
        update_channels(from_device, std::move(part.items), now_seconds());
        return;
    }
    auto key = std::pair{from_device, part.sn};
    const auto origin = from.call_id.empty() ? std::string() : from.call_id + "\n" + from.cseq;
    const auto print = fingerprint(part.items);
    auto& g = GATHERINGS();
    std::optional<std::vector<Channel>> complete;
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
        for (auto& item : part.items)
            if (gathering.items.size() < kMaxGatheredItems && gathering.ids.insert(item.device_id).second)
                gathering.items.push_back(std::move(item));
        if (gathering.ids.size() >= gathering.sum_num) complete = close(gathering);
    }
    if (complete) {
        update_channels(from_device, std::move(*complete), now_seconds());
        return;
    }
    if (wait_for == 0) return;
    runtime::spawn([key = std::move(key), wait_for, wait]() -> runtime::Task<void> {
        co_await core::sleep_for(wait);
        if (auto items = close_gathering(key, wait_for)) {
            ZLOG_WARN("the catalog of device {} did not come whole in time, merge the {} channels that came", key.first,
                      items->size());
            update_channels(key.first, std::move(*items), now_seconds());
        }
    });
}

void set_started(const std::string& device_id, const std::string& channel_id, bool started) {
    common::GB28181_CHANNEL_LIST().set_start_state(device_id, channel_id, started ? "START" : "NOTSTART");
}

}  // namespace zeri::gb28181::down
