#include "rs/app/statistic.h"
#include "util/text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <unordered_map>
#include <utility>

#include "common/event_file.h"
#include "core/values.h"
#include "util/utf8.h"

namespace zeri::rs::app {

namespace {

struct Group {
    std::string_view key;
    std::array<std::string_view, 5> counters;
    std::size_t size;
};

constexpr std::array<Group, 3> kGroups{{
    {"streams", {"RtmpPush", "RtmpSource", "RtspSource", "UdpSource", "SrtSource"}, 5},
    {"playbacks", {"RtmpPlay", "HlsPlay", "HttpFlvPlay", "RtspPlay"}, 4},
    {"forwards", {"RtmpForward", "UdpForward", "SrtForward"}, 3},
}};

// The object under `key`, created at the end when missing or null; nullptr when `key` holds
// anything else.
boost::json::object* object_member(boost::json::object& parent, std::string_view key) {
    if (auto* found = parent.if_contains(key)) {
        if (auto* obj = found->if_object()) return obj;
        if (!found->is_null()) return nullptr;
        // a null member is dropped and made anew last; the others keep their order
        boost::json::object rebuilt;
        rebuilt.reserve(parent.size());
        for (auto& [k, v] : parent)
            if (k != key) rebuilt.emplace(k, std::move(v));
        parent = std::move(rebuilt);
    }
    return &parent.emplace(key, boost::json::object{}).first->value().as_object();
}

}  // namespace

boost::json::object zero_status() {
    boost::json::object data;
    for (const auto& g : kGroups) {
        boost::json::object counters;
        for (std::size_t i = 0; i < g.size; ++i) counters[g.counters[i]] = 0;
        data[g.key] = std::move(counters);
    }
    return data;
}

std::optional<boost::json::object> normalize_status(boost::json::value answer) {
    if (answer.is_null()) answer = boost::json::object{};
    auto* top = answer.if_object();
    if (!top) return std::nullopt;
    auto* data = object_member(*top, "data");
    if (!data) return std::nullopt;
    for (const auto& g : kGroups) {
        auto* group = object_member(*data, g.key);
        if (!group) return std::nullopt;
        for (std::size_t i = 0; i < g.size; ++i) {
            const auto key = g.counters[i];
            if (auto* value = group->if_contains(key)) {
                if (!zeri::core::number_of(*value)) *value = 0;
            } else {
                group->emplace(key, 0);
            }
        }
    }
    return std::move(*data);
}

namespace {

constexpr std::uint64_t kMaxLineDuration = 65535;
constexpr std::size_t kListed = 10;

enum class Protocol { Hls, Flv, Rtmp, Other };

Protocol protocol_of(std::string_view word) {
    const auto up = util::to_upper(word);
    if (up == "HLS") return Protocol::Hls;
    if (up == "HTTPFLV") return Protocol::Flv;
    if (up == "RTMP") return Protocol::Rtmp;
    return Protocol::Other;
}

boost::json::array events_json(auto first, auto last) {
    boost::json::array out;
    for (; first != last; ++first) out.push_back(json::write_record(*first));
    return out;
}

}  // namespace

std::optional<std::uint32_t> parse_u32_decimal(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint32_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<EventObj> read_event(std::string_view line) {
    auto rec = json::read_record<EventObj>(line);
    if (!rec || (rec->duration && *rec->duration > kMaxLineDuration)) return std::nullopt;
    return std::move(*rec);
}

PlaybackDays::PlaybackDays(std::filesystem::path stream_dir, std::uint32_t start, std::uint32_t end,
                           std::string remote_ip)
    : stream_dir_(std::move(stream_dir)), start_(start), end_(end), remote_ip_(std::move(remote_ip)) {}

bool PlaybackDays::step() {
    namespace fs = std::filesystem;
    if (!std::exchange(listed_, true)) {
        std::error_code ec;
        fs::directory_iterator it(stream_dir_, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            std::error_code entry_ec;
            if (!fs::is_directory(it->path(), entry_ec)) continue;  // follows symbolic links
            std::string day = it->path().filename().string();
            if (!util::is_valid_utf8(day)) continue;
            const auto value = parse_u32_decimal(day);
            if (!value || *value < start_ || *value > end_) continue;
            days_.push_back(std::move(day));
        }
        return days_.empty();
    }
    // At most one slice of one day's file a step; the days that can not be opened on the way.
    while (next_ < days_.size()) {
        if (!lines_) {
            auto opened = common::EventLines::open(stream_dir_ / days_[next_] / "Playback.txt");
            if (!opened) {
                ++next_;
                continue;
            }
            lines_.emplace(std::move(*opened));
        }
        const auto done = lines_->read(common::kEventSlice, [this](std::string_view line) {
            auto e = read_event(line);
            if (!e) return;
            // only openings and closings count: a busy day's other lines are not kept
            if (e->event != "Accept" && e->event != "SessionDestory") return;
            if (!remote_ip_.empty() && e->remote_host.find(remote_ip_) == std::string::npos) return;
            events_.push_back(std::move(*e));
        });
        if (done && !*done) return false;
        if (done) records_.push_back(day_record(days_[next_], events_));
        lines_.reset();
        events_ = {};
        ++next_;
        break;
    }
    return next_ == days_.size();
}

boost::json::object day_record(std::string_view day, const std::vector<EventObj>& events) {
    std::vector<EventObj> opens;
    // closing times by session id, in file order
    std::unordered_map<std::string, std::vector<std::uint64_t>> closes;
    for (const auto& e : events) {
        if (e.event == "Accept") opens.push_back(e);
        else if (e.event == "SessionDestory") closes[e.sid].push_back(e.timestamp);
    }

    std::uint64_t hls = 0, flv = 0, rtmp = 0, total_count = 0, total_duration = 0;
    std::vector<IpPlaybackObj> hosts;  // in order of first appearance
    std::unordered_map<std::string, std::size_t> host_index;
    for (auto& open : opens) {
        const auto protocol = protocol_of(open.protocol);
        if (protocol == Protocol::Hls) ++hls;
        if (protocol == Protocol::Flv) ++flv;
        if (protocol == Protocol::Rtmp) ++rtmp;

        // The first opening of a session takes every close of it; the last one sets the length.
        if (auto it = closes.find(open.sid); it != closes.end()) {
            for (const auto closed_at : it->second) {
                // a close stamped before its opening is a session of no length
                const std::uint64_t seconds = closed_at >= open.timestamp ? (closed_at - open.timestamp) / 1000 : 0;
                ++total_count;
                total_duration += seconds;
                open.duration = seconds;
            }
            closes.erase(it);
        }

        auto [slot, added] = host_index.try_emplace(open.remote_host, hosts.size());
        if (added) hosts.push_back(IpPlaybackObj{.remote_host = open.remote_host});
        auto& host = hosts[slot->second];
        ++host.total_count;
        if (protocol == Protocol::Hls) ++host.hls_count;
        if (protocol == Protocol::Flv) ++host.flv_count;
        if (protocol == Protocol::Rtmp) ++host.rtmp_count;
    }

    // Sessions without a close have no length and sort as the shortest.
    std::stable_sort(opens.begin(), opens.end(), [](const EventObj& a, const EventObj& b) { return a.duration < b.duration; });
    const std::size_t listed = std::min(opens.size(), kListed);
    std::stable_sort(hosts.begin(), hosts.end(),
                     [](const IpPlaybackObj& a, const IpPlaybackObj& b) { return a.total_count > b.total_count; });
    boost::json::array iptop;
    for (const auto& h : hosts) iptop.push_back(json::write_record(h));

    boost::json::object day_json;
    day_json["day"] = day;
    day_json["hls"] = hls;
    day_json["flv"] = flv;
    day_json["rtmp"] = rtmp;
    day_json["total_count"] = total_count;
    day_json["total_duration"] = total_duration;
    day_json["average_duration"] = total_count == 0 ? 0 : total_duration / total_count;
    day_json["top10"] = events_json(opens.rbegin(), opens.rbegin() + static_cast<std::ptrdiff_t>(listed));
    day_json["bottom10"] = events_json(opens.begin(), opens.begin() + static_cast<std::ptrdiff_t>(listed));
    day_json["iptop10"] = std::move(iptop);
    return day_json;
}

}  // namespace zeri::rs::app
