#include "rs/app/statistic.h"
#include "util/text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <iterator>
#include <tuple>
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

// Sessions paired, or hosts written, in one step of a day's record, and the lines read in one:
// every line is read as JSON and kept, so a slice of a file's bytes costs several times what it
// does a pass that only looks for line ends; a quarter of one keeps a step to a few milliseconds.
constexpr std::size_t kTotalsStep = 4096;
constexpr std::size_t kLinesStep = common::kEventSlice / 4;

enum class Protocol { Hls, Flv, Rtmp, Other };

Protocol protocol_of(std::string_view word) {
    const util::UpperCased up(word);
    if (up.is("HLS")) return Protocol::Hls;
    if (up.is("HTTPFLV")) return Protocol::Flv;
    if (up.is("RTMP")) return Protocol::Rtmp;
    return Protocol::Other;
}

// Sorts the indices 0..n-1 stably by `less`, a bounded number of moves a call: runs twice as long
// each pass, merged pairwise from one buffer into the other, the merge under way carried over to
// the next call.
class MergeSteps {
public:
    void push_next() { from_.push_back(from_.size()); }
    // Moves at most `budget` indices on; true once they are in order (see sorted()).
    template <class Less>
    bool run(std::size_t& budget, Less less) {
        const std::size_t n = from_.size();
        if (width_ == 0) {
            to_.resize(n);
            width_ = 1;
            next_merge(0);
        }
        while (width_ < n) {
            while (out_ < hi_) {
                if (budget == 0) return false;
                --budget;
                // the left run first among equals: the sort is stable
                if (right_ == hi_ || (left_ < mid_ && !less(from_[right_], from_[left_]))) to_[out_++] = from_[left_++];
                else to_[out_++] = from_[right_++];
            }
            if (hi_ == n) {
                std::swap(from_, to_);
                width_ *= 2;
                next_merge(0);
            } else {
                next_merge(hi_);
            }
        }
        return true;
    }
    const std::vector<std::size_t>& sorted() const { return from_; }

private:
    void next_merge(std::size_t lo) {
        const std::size_t n = from_.size();
        left_ = out_ = lo;
        mid_ = right_ = std::min(lo + width_, n);
        hi_ = std::min(mid_ + width_, n);
    }

    std::vector<std::size_t> from_, to_;
    std::size_t width_ = 0;  // of the runs merged now; 0 before the first call
    std::size_t left_ = 0, mid_ = 0, right_ = 0, hi_ = 0, out_ = 0;
};

// A sequence that grows without moving what it holds: a busy day's million openings are never
// moved all at once to make room for more.
template <class T>
class Chunked {
public:
    void push_back(T value) {
        if (chunks_.empty() || chunks_.back().size() == kChunk) chunks_.emplace_back().reserve(kChunk);
        chunks_.back().push_back(std::move(value));
        ++size_;
    }
    T& operator[](std::size_t i) { return chunks_[i / kChunk][i % kChunk]; }
    const T& operator[](std::size_t i) const { return chunks_[i / kChunk][i % kChunk]; }
    std::size_t size() const { return size_; }
    // Frees up to `budget` elements, the last first.
    void let_go(std::size_t& budget) {
        for (; budget > 0 && size_ > 0; --budget, --size_) {
            chunks_.back().pop_back();
            if (chunks_.back().empty()) chunks_.pop_back();
        }
        if (size_ == 0) chunks_ = {};
    }

private:
    static constexpr std::size_t kChunk = 4096;
    std::vector<std::vector<T>> chunks_;
    std::size_t size_ = 0;
};

// A map by text in shards: a shard makes room by rehashing its own entries only, so that no step
// rehashes a busy day's million session ids at once.
template <class V>
class Sharded {
public:
    using Map = std::unordered_map<std::string, V>;
    Map& of(std::string_view key) { return shards_[std::hash<std::string_view>{}(key) % kShards]; }
    // Frees up to `budget` entries.
    void let_go(std::size_t& budget) {
        for (; next_ < kShards; ++next_) {
            auto& shard = shards_[next_];
            for (; budget > 0 && !shard.empty(); --budget) shard.erase(shard.begin());
            if (!shard.empty()) return;
            shard = Map{};
        }
    }

private:
    // many: a shard of a day of millions of sessions holds a few thousand
    static constexpr std::size_t kShards = 1024;
    std::array<Map, kShards> shards_;
    std::size_t next_ = 0;  // shards let go of so far
};

}  // namespace

struct DayTotals::State {
    enum class Phase { Pair, Order, Write, LetGo, Done };
    // A host moved in the sort, or a piece let go of, costs a small part of what pairing a
    // session or writing a host does: a step takes this many of them for each of those.
    static constexpr std::size_t kMovesAnItem = 64;
    static constexpr std::size_t kPiecesAnItem = 4;
    // Room for a record's text but its hosts (twenty sessions and the totals), and for a host's.
    static constexpr std::size_t kRecordHead = 8192;
    static constexpr std::size_t kHostRecord = 128;

    explicit State(std::string d) : day(std::move(d)) {}
    bool pair(std::size_t& budget);
    bool order(std::size_t& budget);
    bool write(std::string& out, std::size_t& budget);
    bool let_go(std::size_t& budget);
    void write_listed(std::string& out, const std::vector<std::size_t>& listed) const;

    std::string day;
    Phase phase = Phase::Pair;
    Chunked<EventObj> opens;
    // closing times by session id, in file order
    Sharded<std::vector<std::uint64_t>> closes;

    std::size_t paired = 0;  // openings paired so far, in file order
    std::uint64_t hls = 0, flv = 0, rtmp = 0, total_count = 0, total_duration = 0;
    Chunked<IpPlaybackObj> hosts;  // in order of first appearance
    Sharded<std::size_t> host_index;
    // The openings of "bottom10" and "top10" so far, in their lists' order: as a stable sort by
    // length would give them, the first and the last ten reversed, without sorting them all.
    std::vector<std::size_t> shortest, longest;
    MergeSteps by_count;  // the hosts, the most counted first
    std::size_t written = 0;  // hosts written
    bool head_written = false;
};

bool DayTotals::State::pair(std::size_t& budget) {
    // Listed before: a shorter session, or one as long that came first (a session without a close
    // has no length and is the shortest of all).
    const auto shorter = [this](std::size_t a, std::size_t b) {
        return std::tie(opens[a].duration, a) < std::tie(opens[b].duration, b);
    };
    const auto longer = [&shorter](std::size_t a, std::size_t b) { return shorter(b, a); };
    const auto keep = [](std::vector<std::size_t>& listed, std::size_t i, const auto& before) {
        if (listed.size() == kListed && !before(i, listed.back())) return;
        listed.insert(std::upper_bound(listed.begin(), listed.end(), i, before), i);
        if (listed.size() > kListed) listed.pop_back();
    };
    for (; paired < opens.size(); ++paired) {
        if (budget == 0) return false;
        --budget;
        auto& open = opens[paired];
        const auto protocol = protocol_of(open.protocol);
        if (protocol == Protocol::Hls) ++hls;
        if (protocol == Protocol::Flv) ++flv;
        if (protocol == Protocol::Rtmp) ++rtmp;

        // The first opening of a session takes every close of it; the last one sets the length.
        auto& closes_of = closes.of(open.sid);
        if (auto it = closes_of.find(open.sid); it != closes_of.end()) {
            for (const auto closed_at : it->second) {
                // a close stamped before its opening is a session of no length
                const std::uint64_t seconds = closed_at >= open.timestamp ? (closed_at - open.timestamp) / 1000 : 0;
                ++total_count;
                total_duration += seconds;
                open.duration = seconds;
            }
            closes_of.erase(it);
        }
        // its length is known now: no later opening changes it
        keep(shortest, paired, shorter);
        keep(longest, paired, longer);

        auto [slot, added] = host_index.of(open.remote_host).try_emplace(open.remote_host, hosts.size());
        if (added) {
            hosts.push_back(IpPlaybackObj{.remote_host = open.remote_host});
            by_count.push_next();
        }
        auto& host = hosts[slot->second];
        ++host.total_count;
        if (protocol == Protocol::Hls) ++host.hls_count;
        if (protocol == Protocol::Flv) ++host.flv_count;
        if (protocol == Protocol::Rtmp) ++host.rtmp_count;
    }
    return true;
}

bool DayTotals::State::order(std::size_t& budget) {
    std::size_t moves = budget * kMovesAnItem;
    // the most counted first; hosts of one count in order of first appearance
    const bool done =
        by_count.run(moves, [this](std::size_t a, std::size_t b) { return hosts[a].total_count > hosts[b].total_count; });
    budget = moves / kMovesAnItem;
    return done;
}

void DayTotals::State::write_listed(std::string& out, const std::vector<std::size_t>& listed) const {
    for (std::size_t k = 0; k < listed.size(); ++k) {
        if (k > 0) out += ',';
        json::write_record_to(out, opens[listed[k]]);
    }
}

bool DayTotals::State::write(std::string& out, std::size_t& budget) {
    // The members as the printers write an object of them: compact, in this order.
    if (!std::exchange(head_written, true)) {
        // room for the hosts at once (a host's record takes under a hundred bytes as a rule): the
        // answer of a busy day's hosts runs to tens of megabytes, and grown as they come, it would
        // be copied whole within a step now and then
        out.reserve(out.size() + kRecordHead + hosts.size() * kHostRecord);
        out += R"({"day":")";
        json::escape_to(out, day);
        fmt::format_to(std::back_inserter(out),
                       R"(","hls":{},"flv":{},"rtmp":{},"total_count":{},"total_duration":{},"average_duration":{},"top10":[)",
                       hls, flv, rtmp, total_count, total_duration, total_count == 0 ? 0 : total_duration / total_count);
        write_listed(out, longest);
        out += R"(],"bottom10":[)";
        write_listed(out, shortest);
        out += R"(],"iptop10":[)";
    }
    const auto& placed = by_count.sorted();
    for (; written < placed.size(); ++written) {
        if (budget == 0) return false;
        --budget;
        if (written > 0) out += ',';
        json::write_record_to(out, hosts[placed[written]]);
    }
    out += "]}";
    return true;
}

bool DayTotals::State::let_go(std::size_t& budget) {
    std::size_t pieces = budget * kPiecesAnItem;
    opens.let_go(pieces);
    closes.let_go(pieces);
    hosts.let_go(pieces);
    host_index.let_go(pieces);
    budget = pieces / kPiecesAnItem;
    if (pieces == 0) return false;
    by_count = {};
    return true;
}

DayTotals::DayTotals(std::string day) : state_(std::make_unique<State>(std::move(day))) {}
DayTotals::DayTotals(DayTotals&&) noexcept = default;
DayTotals& DayTotals::operator=(DayTotals&&) noexcept = default;
DayTotals::~DayTotals() = default;

void DayTotals::add(EventObj e) {
    if (e.event == "Accept") state_->opens.push_back(std::move(e));
    else if (e.event == "SessionDestory") state_->closes.of(e.sid)[e.sid].push_back(e.timestamp);
}

void DayTotals::drop() { state_->phase = State::Phase::LetGo; }

bool DayTotals::step(std::string& out, std::size_t budget) {
    using Phase = State::Phase;
    auto& s = *state_;
    if (s.phase == Phase::Pair && s.pair(budget)) s.phase = Phase::Order;
    if (s.phase == Phase::Order && s.order(budget)) s.phase = Phase::Write;
    if (s.phase == Phase::Write && s.write(out, budget)) s.phase = Phase::LetGo;
    if (s.phase == Phase::LetGo && s.let_go(budget)) s.phase = Phase::Done;
    return s.phase == Phase::Done;
}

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
    : stream_dir_(std::move(stream_dir)), start_(start), end_(end), remote_ip_(std::move(remote_ip)),
      text_(R"({"code":200,"list":[)") {}

void PlaybackDays::finish() { text_ += "]}"; }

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
        if (!days_.empty()) return false;
        finish();
        return true;
    }
    // At most one slice of one day's file, or one step of its record, a step; the days that can
    // not be opened on the way.
    while (next_ < days_.size()) {
        if (totals_ && !lines_) {
            if (!totals_->step(text_, kTotalsStep)) return false;
            totals_.reset();
            ++next_;
            break;
        }
        if (!lines_) {
            auto opened = common::EventLines::open(stream_dir_ / days_[next_] / "Playback.txt");
            if (!opened) {
                ++next_;
                continue;
            }
            lines_.emplace(std::move(*opened));
            totals_.emplace(days_[next_]);
        }
        const auto done = lines_->read(kLinesStep, [this](std::string_view line) {
            auto e = read_event(line);
            if (!e) return;
            if (!remote_ip_.empty() && e->remote_host.find(remote_ip_) == std::string::npos) return;
            totals_->add(std::move(*e));
        });
        if (done && !*done) return false;
        lines_.reset();
        if (!done) {
            totals_->drop();  // a day that can not be read is left out
        } else if (std::exchange(recorded_, recorded_ + 1) > 0) {
            text_ += ',';
        }
        return false;
    }
    if (next_ < days_.size()) return false;
    finish();
    return true;
}

bool PlaybackDays::let_go() {
    lines_.reset();
    if (!totals_) return true;
    totals_->drop();
    std::string none;
    if (!totals_->step(none, kTotalsStep)) return false;
    totals_.reset();
    return true;
}

}  // namespace zeri::rs::app
