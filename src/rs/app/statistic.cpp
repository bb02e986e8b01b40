#include "rs/app/statistic.h"

#include "util/text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <iterator>
#include <tuple>
#include <type_traits>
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

// Sessions paired, or hosts written, in one step of a day's record, and the bytes of their texts
// handled in one (a host of many kilobytes costs what many short ones do); and the lines read in
// one: every line is read as JSON and kept, so a slice of a file's bytes costs several times what
// it does a pass that only looks for line ends; a quarter of one keeps a step to a few
// milliseconds.
constexpr std::size_t kTotalsStep = 4096;
constexpr std::size_t kTotalsBytes = std::size_t{1} << 20;
constexpr std::size_t kLinesStep = common::kEventSlice / 4;

constexpr std::uint32_t kNone = UINT32_MAX;

enum class Protocol : std::uint8_t { Hls, Flv, Rtmp, Other };

Protocol protocol_of(std::string_view word) {
    const util::UpperCased up(word);
    if (up.is("HLS")) return Protocol::Hls;
    if (up.is("HTTPFLV")) return Protocol::Flv;
    if (up.is("RTMP")) return Protocol::Rtmp;
    return Protocol::Other;
}

// What a step may still do: items, and bytes of their texts. An item is done whole once begun.
struct Budget {
    std::size_t items;
    std::size_t bytes;
    bool spent() const { return items == 0 || bytes == 0; }
    void spend(std::size_t text_bytes) {
        --items;
        bytes -= std::min(bytes, text_bytes);
    }
};

// A text kept in the day's arena.
struct Text {
    const char* data = nullptr;
    std::uint32_t size = 0;
    std::string_view view() const { return {data, size}; }
};

Text keep(core::PageArena& arena, std::string_view text) {
    const auto kept = arena.copy(text);
    return {kept.data(), static_cast<std::uint32_t>(kept.size())};
}

// The records of the day, all in its arena and never destroyed: each holds nothing but numbers and
// texts of the arena.
struct Open {
    std::uint64_t timestamp;
    std::uint64_t duration;  // seconds, when has_duration
    Text sid;
    Text protocol;
    std::uint32_t host;
    bool has_duration;
    Protocol kind;
};
struct Host {
    Text name;
    std::uint64_t total = 0, hls = 0, flv = 0, rtmp = 0;
};
struct Sid {
    Text name;
    std::uint32_t first_close;  // kNone once its opening has taken them
    std::uint32_t last_close;
};
struct Close {
    std::uint64_t timestamp;
    std::uint32_t next;  // of the same session, kNone after the last
};

// A sequence in the arena that grows without moving what it holds: a busy day's million openings
// are never moved all at once to make room for more. The first chunk is small, so a small day
// takes little.
template <class T>
class Chunked {
    static_assert(std::is_trivially_destructible_v<T>);

public:
    void push_back(core::PageArena& arena, const T& value) {
        // indices are 32 bits wide; the share runs out long before
        if (size_ >= kNone - 1) throw core::OverShare(SIZE_MAX);
        const auto [chunk, at] = place(size_);
        if (at == 0) {
            if (chunk == capacity_) {
                const std::size_t grown = std::max<std::size_t>(16, capacity_ * 2);
                T** table = arena.allocate_array<T*>(grown);
                std::copy(chunks_, chunks_ + capacity_, table);
                chunks_ = table;
                capacity_ = grown;
            }
            chunks_[chunk] = arena.allocate_array<T>(chunk == 0 ? kFirst : kChunk);
        }
        chunks_[chunk][at] = value;
        ++size_;
    }
    T& operator[](std::size_t i) {
        const auto [chunk, at] = place(i);
        return chunks_[chunk][at];
    }
    const T& operator[](std::size_t i) const {
        const auto [chunk, at] = place(i);
        return chunks_[chunk][at];
    }
    std::size_t size() const { return size_; }

private:
    static constexpr std::size_t kFirst = 64;
    static constexpr std::size_t kChunk = 4096;
    static std::pair<std::size_t, std::size_t> place(std::size_t i) {
        if (i < kFirst) return {0, i};
        return {1 + (i - kFirst) / kChunk, (i - kFirst) % kChunk};
    }

    T** chunks_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
};

// The records of a Chunked by their text, in shards: a shard makes room by rehashing its own
// entries only, so that no step rehashes a busy day's million session ids at once.
class TextIndex {
public:
    // The record whose text (`text_of(id)`) is `text`, kNone when there is none.
    template <class TextOf>
    std::uint32_t find(std::string_view text, TextOf text_of) const {
        return find(text, std::hash<std::string_view>{}(text), text_of);
    }
    // The same, or else the one `make()` adds, true then.
    template <class TextOf, class Make>
    std::pair<std::uint32_t, bool> find_or_add(core::PageArena& arena, std::string_view text, TextOf text_of,
                                               Make make) {
        const std::uint64_t hash = std::hash<std::string_view>{}(text);
        if (const auto found = find(text, hash, text_of); found != kNone) return {found, false};
        Shard& shard = shards_[hash % kShards];
        const auto tag = static_cast<std::uint32_t>(hash >> 32);
        // at most three quarters full
        if (!shard.slots || (shard.size + 1) * 4 > (shard.mask + 1) * 3) grow(arena, shard);
        const std::uint32_t id = make();
        put(shard, {id, tag});
        ++shard.size;
        return {id, true};
    }

private:
    template <class TextOf>
    std::uint32_t find(std::string_view text, std::uint64_t hash, TextOf text_of) const {
        const Shard& shard = shards_[hash % kShards];
        const auto tag = static_cast<std::uint32_t>(hash >> 32);
        if (shard.slots)
            for (std::uint32_t i = tag & shard.mask;; i = (i + 1) & shard.mask) {
                const Slot& slot = shard.slots[i];
                if (slot.id == kNone) break;
                if (slot.tag == tag && text_of(slot.id) == text) return slot.id;
            }
        return kNone;
    }

    struct Slot {
        std::uint32_t id;
        std::uint32_t tag;
    };
    struct Shard {
        Slot* slots = nullptr;
        std::uint32_t mask = 0;
        std::uint32_t size = 0;
    };

    static void put(Shard& shard, Slot slot) {
        std::uint32_t i = slot.tag & shard.mask;
        while (shard.slots[i].id != kNone) i = (i + 1) & shard.mask;
        shard.slots[i] = slot;
    }
    // The old slots stay in the arena: what all shards leave behind is less than they hold.
    static void grow(core::PageArena& arena, Shard& shard) {
        const std::uint32_t capacity = shard.slots ? (shard.mask + 1) * 2 : 8;
        Shard grown{arena.allocate_array<Slot>(capacity), capacity - 1, shard.size};
        std::fill(grown.slots, grown.slots + capacity, Slot{kNone, 0});
        if (shard.slots)
            for (std::uint32_t i = 0; i <= shard.mask; ++i)
                if (shard.slots[i].id != kNone) put(grown, shard.slots[i]);
        shard = grown;
    }

    // many: a shard of a day of millions of sessions holds a few thousand
    static constexpr std::size_t kShards = 1024;
    std::array<Shard, kShards> shards_{};
};

// Sorts the indices 0..n-1 stably by `less`, a bounded number of moves a call: runs twice as long
// each pass, merged pairwise from one array into the other, the merge under way carried over to
// the next call.
class MergeSteps {
public:
    void start(core::PageArena& arena, std::uint32_t n) {
        n_ = n;
        from_ = arena.allocate_array<std::uint32_t>(std::max<std::uint32_t>(n, 1));
        to_ = arena.allocate_array<std::uint32_t>(std::max<std::uint32_t>(n, 1));
        for (std::uint32_t i = 0; i < n; ++i) from_[i] = i;
        width_ = 1;
        next_merge(0);
    }
    // Moves at most `budget` indices on; true once they are in order (see sorted()).
    template <class Less>
    bool run(std::size_t& budget, Less less) {
        while (width_ < n_) {
            while (out_ < hi_) {
                if (budget == 0) return false;
                --budget;
                // the left run first among equals: the sort is stable
                if (right_ == hi_ || (left_ < mid_ && !less(from_[right_], from_[left_]))) to_[out_++] = from_[left_++];
                else to_[out_++] = from_[right_++];
            }
            if (hi_ == n_) {
                std::swap(from_, to_);
                width_ *= 2;
                next_merge(0);
            } else {
                next_merge(hi_);
            }
        }
        return true;
    }
    std::uint32_t sorted(std::size_t i) const { return from_[i]; }

private:
    void next_merge(std::size_t lo) {
        left_ = out_ = lo;
        mid_ = right_ = std::min(lo + width_, n_);
        hi_ = std::min(mid_ + width_, n_);
    }

    std::uint32_t* from_ = nullptr;
    std::uint32_t* to_ = nullptr;
    std::size_t n_ = 0;
    std::size_t width_ = 0;  // of the runs merged now
    std::size_t left_ = 0, mid_ = 0, right_ = 0, hi_ = 0, out_ = 0;
};

}  // namespace

struct DayTotals::State {
    enum class Phase { Pair, Order, Head, Hosts, Done };
    // A host moved in the sort costs a small part of what pairing a session or writing a host
    // does: a step takes this many of them for each of those.
    static constexpr std::size_t kMovesAnItem = 64;

    State(std::string d, std::shared_ptr<core::MemoryShare::Claim> claim) : day(std::move(d)), arena(std::move(claim)) {}
    bool pair(Budget& budget);
    bool order(Budget& budget);
    bool head(core::PageText& out, Budget& budget);
    bool hosts_text(core::PageText& out, Budget& budget);
    void write_open(std::string& out, std::size_t i) const;

    std::string day;
    Phase phase = Phase::Pair;
    core::PageArena arena;
    Chunked<Open> opens;
    Chunked<Host> hosts;  // in order of first appearance
    std::size_t host_bytes = 0;  // of their names
    TextIndex host_index;
    // the closes of each session id, in file order
    Chunked<Sid> sids;
    Chunked<Close> closes;
    TextIndex sid_index;

    std::size_t paired = 0;  // openings paired so far, in file order
    std::uint64_t hls = 0, flv = 0, rtmp = 0, total_count = 0, total_duration = 0;
    // The openings of "bottom10" and "top10" so far, in their lists' order: as a stable sort by
    // length would give them, the first and the last ten reversed, without sorting them all.
    std::vector<std::size_t> shortest, longest;
    MergeSteps by_count;      // the hosts, the most counted first
    bool head_begun = false;
    std::size_t written = 0;  // of the listed sessions, then of the hosts
    std::string piece;        // the record of one item, on its way into the answer
};

bool DayTotals::State::pair(Budget& budget) {
    // Listed before: a shorter session, or one as long that came first (a session without a close
    // has no length and is the shortest of all).
    const auto shorter = [this](std::size_t a, std::size_t b) {
        const Open& x = opens[a];
        const Open& y = opens[b];
        return std::tuple(x.has_duration, x.duration, a) < std::tuple(y.has_duration, y.duration, b);
    };
    const auto longer = [&shorter](std::size_t a, std::size_t b) { return shorter(b, a); };
    const auto keep_listed = [](std::vector<std::size_t>& listed, std::size_t i, const auto& before) {
        if (listed.size() == kListed && !before(i, listed.back())) return;
        listed.insert(std::upper_bound(listed.begin(), listed.end(), i, before), i);
        if (listed.size() > kListed) listed.pop_back();
    };
    for (; paired < opens.size(); ++paired) {
        if (budget.spent()) return false;
        Open& open = opens[paired];
        budget.spend(open.sid.size);
        if (open.kind == Protocol::Hls) ++hls;
        if (open.kind == Protocol::Flv) ++flv;
        if (open.kind == Protocol::Rtmp) ++rtmp;

        // The first opening of a session takes every close of it; the last one sets the length.
        const auto id = sid_index.find(open.sid.view(), [this](std::uint32_t s) { return sids[s].name.view(); });
        if (id != kNone) {
            Sid& sid = sids[id];
            for (std::uint32_t c = sid.first_close; c != kNone; c = closes[c].next) {
                const std::uint64_t closed_at = closes[c].timestamp;
                // a close stamped before its opening is a session of no length
                const std::uint64_t seconds = closed_at >= open.timestamp ? (closed_at - open.timestamp) / 1000 : 0;
                ++total_count;
                total_duration += seconds;
                open.duration = seconds;
                open.has_duration = true;
            }
            sid.first_close = kNone;
        }
        // its length is known now: no later opening changes it
        keep_listed(shortest, paired, shorter);
        keep_listed(longest, paired, longer);

        auto& host = hosts[open.host];
        ++host.total;
        if (open.kind == Protocol::Hls) ++host.hls;
        if (open.kind == Protocol::Flv) ++host.flv;
        if (open.kind == Protocol::Rtmp) ++host.rtmp;
    }
    by_count.start(arena, static_cast<std::uint32_t>(hosts.size()));
    return true;
}

bool DayTotals::State::order(Budget& budget) {
    std::size_t moves = budget.items * kMovesAnItem;
    // the most counted first; hosts of one count in order of first appearance
    const bool done =
        by_count.run(moves, [this](std::uint32_t a, std::uint32_t b) { return hosts[a].total > hosts[b].total; });
    budget.items = moves / kMovesAnItem;
    return done;
}

void DayTotals::State::write_open(std::string& out, std::size_t i) const {
    const Open& open = opens[i];
    const auto duration = open.has_duration ? std::optional<std::uint64_t>(open.duration) : std::nullopt;
    json::write_record_to(out, EventObj{.event = "Accept",
                                        .timestamp = open.timestamp,
                                        .protocol = std::string(open.protocol.view()),
                                        .sid = std::string(open.sid.view()),
                                        .remote_host = std::string(hosts[open.host].name.view()),
                                        .duration = duration});
}

bool DayTotals::State::head(core::PageText& out, Budget& budget) {
    // The members as the printers write an object of them: compact, in this order.
    if (!std::exchange(head_begun, true)) {
        piece = R"({"day":")";
        json::escape_to(piece, day);
        fmt::format_to(std::back_inserter(piece),
                       R"(","hls":{},"flv":{},"rtmp":{},"total_count":{},"total_duration":{},"average_duration":{},"top10":[)",
                       hls, flv, rtmp, total_count, total_duration, total_count == 0 ? 0 : total_duration / total_count);
        out += piece;
    }
    // the listed sessions one item each: a session's texts may run to a megabyte
    for (; written < longest.size() + shortest.size(); ++written) {
        if (budget.spent()) return false;
        const bool top = written < longest.size();
        const std::size_t k = top ? written : written - longest.size();
        piece.clear();
        if (!top && k == 0) piece += R"(],"bottom10":[)";
        if (k > 0) piece += ',';
        write_open(piece, top ? longest[k] : shortest[k]);
        out += piece;
        budget.spend(piece.size());
    }
    out += longest.empty() ? R"(],"bottom10":[],"iptop10":[)" : R"(],"iptop10":[)";
    written = 0;
    return true;
}

bool DayTotals::State::hosts_text(core::PageText& out, Budget& budget) {
    for (; written < hosts.size(); ++written) {
        if (budget.spent()) return false;
        const Host& host = hosts[by_count.sorted(written)];
        piece.clear();
        if (written > 0) piece += ',';
        piece += R"({"remote_host":")";
        json::escape_to(piece, host.name.view());
        fmt::format_to(std::back_inserter(piece), R"(","total_count":{},"hls_count":{},"flv_count":{},"rtmp_count":{}}})",
                       host.total, host.hls, host.flv, host.rtmp);
        out += piece;
        budget.spend(piece.size());
    }
    out += "]}";
    return true;
}

DayTotals::DayTotals(std::string day, std::shared_ptr<core::MemoryShare::Claim> claim)
    : state_(std::make_unique<State>(std::move(day), std::move(claim))) {}
DayTotals::DayTotals(DayTotals&&) noexcept = default;
DayTotals& DayTotals::operator=(DayTotals&&) noexcept = default;
DayTotals::~DayTotals() = default;

void DayTotals::add(const EventObj& e) {
    auto& s = *state_;
    if (e.event == "Accept") {
        const auto [host, added] = s.host_index.find_or_add(
            s.arena, e.remote_host, [&s](std::uint32_t h) { return s.hosts[h].name.view(); },
            [&] {
                s.hosts.push_back(s.arena, Host{.name = keep(s.arena, e.remote_host)});
                s.host_bytes += e.remote_host.size();
                return static_cast<std::uint32_t>(s.hosts.size() - 1);
            });
        s.opens.push_back(s.arena, Open{.timestamp = e.timestamp,
                                        .duration = e.duration.value_or(0),
                                        .sid = keep(s.arena, e.sid),
                                        .protocol = keep(s.arena, e.protocol),
                                        .host = host,
                                        .has_duration = e.duration.has_value(),
                                        .kind = protocol_of(e.protocol)});
    } else if (e.event == "SessionDestory") {
        const auto [id, added] = s.sid_index.find_or_add(
            s.arena, e.sid, [&s](std::uint32_t i) { return s.sids[i].name.view(); },
            [&] {
                s.sids.push_back(s.arena, Sid{.name = keep(s.arena, e.sid), .first_close = kNone, .last_close = kNone});
                return static_cast<std::uint32_t>(s.sids.size() - 1);
            });
        s.closes.push_back(s.arena, Close{.timestamp = e.timestamp, .next = kNone});
        const auto close = static_cast<std::uint32_t>(s.closes.size() - 1);
        Sid& sid = s.sids[id];
        if (sid.first_close == kNone) sid.first_close = close;
        else s.closes[sid.last_close].next = close;
        sid.last_close = close;
    }
}

DayTotals::Held DayTotals::held() const {
    return {state_->arena.bytes(), state_->hosts.size(), state_->host_bytes};
}

bool DayTotals::step(core::PageText& out, std::size_t items, std::size_t bytes) {
    using Phase = State::Phase;
    auto& s = *state_;
    Budget budget{items, bytes};
    if (s.phase == Phase::Pair && s.pair(budget)) s.phase = Phase::Order;
    if (s.phase == Phase::Order && s.order(budget)) s.phase = Phase::Head;
    if (s.phase == Phase::Head && s.head(out, budget)) s.phase = Phase::Hosts;
    if (s.phase == Phase::Hosts && s.hosts_text(out, budget)) {
        s.phase = Phase::Done;
        // whole mappings back to the system, a busy day's in the background
        s.arena.let_go();
    }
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

namespace {

// What a pass holds before it has read a line: the buffer of the lines it reads.
constexpr std::size_t kPassBytes = common::kEventLineLimit + 2 * 4096;
// What a query that keeps some hosts' sessions only claims beyond that at first: about what a
// few hosts' sessions of a busy day hold. It takes more of the share as it finds more.
constexpr std::size_t kFilteredBytes = std::size_t{1} << 20;
// A host in the answer ({"remote_host":"…","total_count":…}), beside its name; and in the sort
// of the hosts (two indices).
constexpr std::size_t kHostTextBytes = 100;
constexpr std::size_t kHostSortBytes = 2 * sizeof(std::uint32_t);
// The listed sessions' text, beside their ids and hosts.
constexpr std::size_t kListedBytes = 2 * kListed * 160;
// A day is foreseen once this part of it has been read: by then its lines show their shape.
constexpr std::uint64_t kForeseeFrom = 16;
// What a pass keeps of its grant beside what it foresees: an eighth more, and a mapping or so
// of the answer's text.
constexpr std::size_t kForeseeSpare = 8;
constexpr std::size_t kSpareBytes = std::size_t{1} << 20;

// What a pass over `days` holds at most, by what days of lines of many shapes held: the largest
// day's sessions up to about twice its file's bytes (short lines with a host each; lines of fewer
// hosts hold less than the file), the answers of the other days up to half of theirs. A pass
// keeps less of it once its day's lines show what they hold.
std::uint64_t likely_of(std::span<const PlaybackDay> days) {
    std::uint64_t largest = 0, all = 0;
    for (const auto& day : days) {
        if (!day.file) continue;
        largest = std::max(largest, day.file->data_bytes);
        all += day.file->data_bytes;
    }
    return std::min<std::uint64_t>(largest * 2 + (all - largest) / 2, SIZE_MAX / 4);
}

// The names of a stream's day directories within [start, end], in listing order.
std::vector<std::string> days_within(const std::filesystem::path& stream_dir, std::uint32_t start, std::uint32_t end) {
    namespace fs = std::filesystem;
    std::vector<std::string> days;
    std::error_code ec;
    fs::directory_iterator it(stream_dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code entry_ec;
        if (!fs::is_directory(it->path(), entry_ec)) continue;  // follows symbolic links
        std::string day = it->path().filename().string();
        if (!util::is_valid_utf8(day)) continue;
        const auto value = parse_u32_decimal(day);
        if (!value || *value < start || *value > end) continue;
        days.push_back(std::move(day));
    }
    return days;
}

std::string_view playback_file() { return "Playback.txt"; }

}  // namespace

std::vector<PlaybackDay> PlaybackDays::look(const std::filesystem::path& stream_dir, std::uint32_t start,
                                            std::uint32_t end) {
    std::vector<PlaybackDay> days;
    for (auto& day : days_within(stream_dir, start, end)) {
        auto file = common::stamp_of(stream_dir / day / playback_file());
        days.push_back({std::move(day), std::move(file)});
    }
    return days;
}

std::size_t PlaybackDays::likely_bytes(const std::vector<PlaybackDay>& days, bool filtered) {
    const std::uint64_t likely = likely_of(days);
    return kPassBytes + static_cast<std::size_t>(filtered ? std::min<std::uint64_t>(likely, kFilteredBytes) : likely);
}

PlaybackDays::PlaybackDays(std::filesystem::path stream_dir, std::vector<PlaybackDay> days, std::string remote_ip,
                           std::shared_ptr<core::MemoryShare::Claim> claim)
    : stream_dir_(std::move(stream_dir)), remote_ip_(std::move(remote_ip)), claim_(std::move(claim)),
      days_(std::move(days)), text_(claim_) {}

void PlaybackDays::finish() { text_ += "]}"; }

bool PlaybackDays::step() {
    if (over_) return true;
    try {
        return advance();
    } catch (const core::OverShare& over) {
        // Nothing is kept: the pass waits for its turn again holding nothing.
        over_ = over.needed;
        if (next_ < days_.size()) {
            over_day_ = days_[next_].day;
            // the days before it hold their records only
            over_day_bytes_ = over.needed - std::min(over.needed, day_begun_ - std::min(day_begun_, head_used_));
            over_day_file_ = day_file_;
        }
        lines_.reset();
        totals_.reset();
        text_.let_go();
        return true;
    }
}

void PlaybackDays::foresee() {
    if (!day_file_ || !lines_ || !totals_) return;
    const std::uint64_t size = day_file_->size;
    const std::uint64_t read = lines_->read_so_far();
    // a part of the file at least since the mark: a few lines alone tell little
    if (read <= mark_.read || read - mark_.read < size / kForeseeFrom) return;
    // The rest of the file adds what the lines since the mark added, byte for byte: a busy day's
    // hosts come fewer and fewer new as it goes, and the mark moves on to keep up with that.
    const DayTotals::Held now = totals_->held();
    const double rest = read >= size ? 0.0 : static_cast<double>(size - read) / static_cast<double>(read - mark_.read);
    const auto ahead = [rest](std::size_t at_mark, std::size_t at_now) {
        return static_cast<double>(at_now) + rest * static_cast<double>(at_now - std::min(at_now, at_mark));
    };
    const double hosts = ahead(mark_.held.hosts, now.hosts);
    const double names = ahead(mark_.held.host_bytes, now.host_bytes);
    const double text = hosts * kHostTextBytes + names + kListedBytes;
    const double peak = ahead(mark_.held.arena, now.arena) + hosts * kHostSortBytes + text;
    // the days after this one are read once its records are written and its mappings let go
    const double later = text + static_cast<double>(likely_of(std::span(days_).subspan(next_ + 1)));
    const double foreseen = static_cast<double>(day_begun_) + std::max(peak, later);
    if (foreseen < static_cast<double>(SIZE_MAX / 4)) {
        const auto bytes = static_cast<std::size_t>(foreseen);
        claim_->keep_at_most(bytes + bytes / kForeseeSpare + kSpareBytes);
    }
    if (read - mark_.read >= mark_.read) mark_ = {read, now};
}

bool PlaybackDays::advance() {
    if (!std::exchange(begun_, true)) {
        text_ += R"({"code":200,"list":[)";
        head_used_ = claim_->used();
        if (!days_.empty()) return false;
        finish();
        return true;
    }
    // At most one slice of one day's file, or one step of its record, a step; the days that can
    // not be opened on the way.
    while (next_ < days_.size()) {
        if (totals_ && !lines_) {
            if (!totals_->step(text_, kTotalsStep, kTotalsBytes)) return false;
            totals_.reset();
            ++next_;
            break;
        }
        if (!lines_) {
            auto opened = common::EventLines::open(stream_dir_ / days_[next_].day / playback_file());
            if (!opened) {
                ++next_;
                continue;
            }
            lines_.emplace(std::move(*opened));
            day_file_ = lines_->stamp();
            day_begun_ = claim_->used();
            mark_ = {};
            totals_.emplace(days_[next_].day, claim_);
        }
        const auto done = lines_->read(kLinesStep, [this](std::string_view line) {
            auto e = read_event(line);
            if (!e) return;
            if (!remote_ip_.empty() && e->remote_host.find(remote_ip_) == std::string::npos) return;
            totals_->add(*e);
        });
        if (done && !*done) {
            foresee();
            return false;
        }
        lines_.reset();
        if (!done) {
            // a day that can not be read is left out
            totals_.reset();
            ++next_;
        } else if (std::exchange(recorded_, recorded_ + 1) > 0) {
            text_ += ",";
        }
        return false;
    }
    if (next_ < days_.size()) return false;
    finish();
    return true;
}

std::span<const char> AnswerSource::next(std::size_t max) {
    while (offset_ == text_.piece(piece_).size()) {
        text_.let_go(piece_++);
        offset_ = 0;
    }
    const auto piece = text_.piece(piece_).subspan(offset_);
    const auto some = piece.first(std::min(max, piece.size()));
    offset_ += some.size();
    return some;
}

void OverShareDays::remember(const common::FileStamp& file, std::string_view remote_ip) {
    if (remote_ip.size() > kLongestFilter) return;
    std::lock_guard lock(mu_);
    for (const auto& e : entries_)
        if (e.file == file && e.remote_ip == remote_ip) return;
    if (entries_.size() == kKept) entries_.pop_front();
    entries_.push_back({file, std::string(remote_ip)});
}

std::optional<std::string> OverShareDays::find(const std::vector<PlaybackDay>& days, std::string_view remote_ip) const {
    std::lock_guard lock(mu_);
    for (const auto& day : days)
        if (day.file)
            for (const auto& e : entries_)
                if (e.file == *day.file && e.remote_ip == remote_ip) return day.day;
    return std::nullopt;
}

}  // namespace zeri::rs::app
