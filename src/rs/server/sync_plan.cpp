/*
 * Works out from text and numbers what a recording synchronisation may fetch, replace and write. A
 * start request goes through read_sync_request and then read_window, and that window bounds both
 * sides: local paths pass through read_local_file, the peer's answer through read_peer_list and
 * then select_peer_files, which calls read_peer_file on each entry. The functions share no state
 * and report a refusal in their return value, so the caller picks the reply or drops the entry.
 * leaves_disk_reserve is consulted later, while files are being fetched.
 */
#include "rs/server/sync_plan.h"

#include <algorithm>
#include <map>

#include "core/date.h"
#include "core/json.h"
#include "rs/nvr/names.h"
#include "rs/nvr/recording.h"
#include "util/check_ip.h"
#include "util/names.h"

namespace zeri::rs::server {

namespace {

namespace bj = boost::json;

// Directories of the stream directory that the synchronisation keeps for itself.
bool is_own_directory(std::string_view name) { return name == "sync" || name == "removed"; }

// The digits of `text` from `at`, `n` of them; nothing when one is no ASCII digit.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t n) {
    // Text that is too short gives nothing, so read_window can pass fixed offsets without checking
    // lengths first.
    if (at + n > text.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

const bj::value* member(const bj::object& o, std::string_view key) { return o.if_contains(key); }

bool non_empty_text(const bj::value* v) { return v && v->is_string() && !v->as_string().empty(); }

bool is_plain_text(std::string_view s) {
    return std::none_of(s.begin(), s.end(), [](char c) {
        // Where char is signed, bytes from 0x80 up would compare below 0x20; the cast lets UTF-8
        // names through.
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

// The directory of `f` there is {root}/`app`/`stream`/publish/record, for any root.
bool is_of_stream(const PeerFile& f, std::string_view app, std::string_view stream) {
    std::string_view p = f.file_path;
    const std::string below = "/" + f.publish + "/" + f.record;
    if (!p.ends_with(below)) return false;
    p.remove_suffix(below.size());
    const std::string tail = std::string(app) + "/" + std::string(stream);
    // The slash before the tail keeps whole directory names: for live/cam, what is left of
    // /data/live/cam/K/L is /data/live/cam and matches, while /data/olive/cam does not. The
    // equality covers a path with no root in front.
    return p == tail || p.ends_with("/" + tail);
}

}  // namespace

std::string url_authority(std::string_view host, std::uint16_t port) {
    std::string out;
    // A colon can only come from an IPv6 literal here, and without brackets it would run into the
    // port: ::1 with 80 gives [::1]:80.
    if (host.find(':') != std::string_view::npos) {
        out = "[" + std::string(host) + "]";
    } else {
        out = std::string(host);
    }
    return out + ":" + std::to_string(port);
}

std::optional<SyncRequest> read_sync_request(std::string_view body) {
    auto doc = json::parse(body);
    if (!doc || !doc->is_object()) return std::nullopt;
    const auto& o = doc->as_object();
    SyncRequest r;
    const auto* ip = member(o, "ip_addr");
    // The address goes into the peer's URL and also names the staging directory below sync, so it
    // has to pass as a host before either use.
    if (!non_empty_text(ip) || !util::is_host(ip->as_string())) return std::nullopt;
    r.ip_addr = ip->as_string();
    const auto* port = member(o, "port");
    std::uint64_t p = 0;
    // Boost.JSON stores an integer as int64 when it fits and as uint64 only above that, so an
    // ordinary port arrives through the second branch.
    if (port && port->is_uint64()) {
        p = port->as_uint64();
    } else if (port && port->is_int64() && port->as_int64() >= 0) {
        p = static_cast<std::uint64_t>(port->as_int64());
    } else {
        return std::nullopt;
    }
    // Checked before the narrowing cast, which would turn 65536 into 0 and 65537 into 1.
    if (p < 1 || p > 65535) return std::nullopt;
    r.port = static_cast<std::uint16_t>(p);
    // A missing or non-string app_name keeps the default, but a string that is no valid name
    // refuses the whole request.
    if (const auto* app = member(o, "app_name"); app && app->is_string()) {
        if (!util::is_valid_name(app->as_string())) return std::nullopt;
        r.app_name = app->as_string();
    }
    const auto* stream = member(o, "stream_name");
    if (!stream || !stream->is_string() || !util::is_valid_name(stream->as_string())) return std::nullopt;
    r.stream_name = stream->as_string();
    // Only the length is checked here, 8 for both forms, as in 20240131 and 12:30:05; digits and
    // ranges are left to read_window.
    for (auto [key, out] : {std::pair{"date", &r.date}, {"start_time", &r.start_time}, {"end_time", &r.end_time}}) {
        const auto* v = member(o, key);
        if (!v || !v->is_string() || v->as_string().size() != 8) return std::nullopt;
        *out = v->as_string();
    }
    return r;
}

std::optional<Window> read_window(std::string_view date, std::string_view start_time, std::string_view end_time) {
    const auto y = digits(date, 0, 4), mo = digits(date, 4, 2), d = digits(date, 6, 2);
    // Month lengths are not known here: 20240230 gets past this line and is left to local_time_ms.
    if (!y || !mo || !d || *mo < 1 || *mo > 12 || *d < 1 || *d > 31) return std::nullopt;
    auto at = [&](std::string_view t) -> std::optional<std::int64_t> {
        // Offsets 0, 3 and 6 step over the separators, so 12:30:05 reads as 12, 30 and 5.
        const auto h = digits(t, 0, 2), mi = digits(t, 3, 2), s = digits(t, 6, 2);
        if (!h || !mi || !s || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
        return core::local_time_ms(*y, *mo, *d, *h, *mi, *s, 0);
    };
    const auto start = at(start_time), end = at(end_time);
    if (!start || !end) return std::nullopt;
    return Window{*start, *end};
}

std::expected<bj::array, PeerListError> read_peer_list(std::string_view body) {
    auto doc = json::parse(body);
    if (!doc) return std::unexpected(PeerListError::NotJson);
    const auto* o = doc->if_object();
    const auto* list = o ? o->if_contains("list") : nullptr;
    // An answer that is no object, has no list array or has an empty one counts as no files;
    // start_sync replies to that as it does to a list with nothing chosen.
    if (!list || !list->is_array() || list->as_array().empty()) return std::unexpected(PeerListError::NoFiles);
    return list->as_array();
}

std::expected<PeerFile, std::string> read_peer_file(const bj::value& entry) {
    const auto* o = entry.if_object();
    const auto* name = o ? o->if_contains("file_name") : nullptr;
    const auto* path = o ? o->if_contains("file_path") : nullptr;
    if (!name || !path || !name->is_string() || !path->is_string())
        return std::unexpected(std::string("no file name or path"));
    PeerFile f;
    f.file_name = name->as_string();
    f.file_path = path->as_string();
    if (!util::is_valid_name(f.file_name)) return std::unexpected("unsafe file name : " + f.file_name);
    const std::string_view p = f.file_path;
    const auto last = p.rfind('/');
    // A slash at 0 leaves no room for a publish level, and last - 1 below would wrap around.
    if (last == std::string_view::npos || last == 0) return std::unexpected("no publish directory in : " + f.file_path);
    const auto before = p.rfind('/', last - 1);
    f.record = std::string(p.substr(last + 1));
    // In /r/live/cam/K/L the last slash is at 13 and the one before at 11, so one character from
    // 12 gives K. In K/L there is no earlier slash and the text up to the last one is taken.
    f.publish = std::string(before == std::string_view::npos ? p.substr(0, last) : p.substr(before + 1, last - before - 1));
    // A publish directory called sync or removed would put the copies among the staged files or
    // those moved aside.
    if (!util::is_valid_name(f.publish) || !util::is_valid_name(f.record) || is_own_directory(f.publish))
        return std::unexpected("unsafe directory names in : " + f.file_path);
    // A missing, negative or non-integer size leaves the field empty and the entry is still taken;
    // fetch then has no listed length to hold the download to.
    if (const auto* size = o->if_contains("file_size")) {
        if (size->is_uint64()) f.size = size->as_uint64();
        if (size->is_int64() && size->as_int64() >= 0) f.size = static_cast<std::uint64_t>(size->as_int64());
    }
    return f;
}

PeerSelection select_peer_files(const bj::array& list, std::string_view app, std::string_view stream,
                                const Window& window, std::size_t most) {
    const nvr::ListingRule rule(window.start, window.end, "");
    struct Candidate {
        PeerFile file;
        std::size_t publish;  // index into `starts`
    };
    std::vector<Candidate> candidates;
    std::map<std::string, std::size_t, std::less<>> publish_index;
    std::vector<std::int64_t> starts;  // of each publish directory, in the order met
    // First pass: keep entries whose own names fit. Which publish directories count depends on all
    // their start times together, so that waits until the list is read.
    for (const auto& entry : list) {
        auto f = read_peer_file(entry);
        if (!f || !is_plain_text(f->file_path) || !is_of_stream(*f, app, stream)) continue;
        const auto publish_start = nvr::get_date_time_from_publish_time(f->publish);
        const auto day = rule.record(f->record);
        if (!publish_start || !day || !rule.segment(*day, f->file_name) || !nvr::get_start_and_end_time(f->file_name))
            continue;
        // The index is the position the start is about to take, so directories A, B, A give two
        // starts and candidates 0, 1, 0.
        auto [at, added] = publish_index.try_emplace(f->publish, starts.size());
        if (added) starts.push_back(*publish_start);
        candidates.push_back({std::move(*f), at->second});
    }
    const auto opened = rule.publishes(starts);
    PeerSelection out;
    for (auto& c : candidates) {
        // The limit is applied after the publish check, so entries of unopened directories use up
        // none of it.
        if (!opened[c.publish] || out.files.size() >= most) continue;
        out.files.push_back(std::move(c.file));
    }
    out.skipped = list.size() - out.files.size();
    return out;
}

bool leaves_disk_reserve(std::uint64_t free, std::uint64_t total, std::uint64_t writing) {
    // Must come before the subtraction, which would wrap to a huge unsigned value.
    if (writing > free) return false;
    const std::uint64_t left = free - writing;
    // Five percent rounded up, dividing first so that nothing overflows: a total of 101 gives 6.
    // Below 20 GiB in total the fixed 1 GiB is the stricter bound, above it this one.
    const std::uint64_t twentieth = total / 20 + (total % 20 != 0 ? 1 : 0);
    return left >= kDiskReserveBytes && left >= twentieth;
}

std::optional<LocalFile> read_local_file(std::string_view path) {
    const auto last = path.rfind('/');
    if (last == std::string_view::npos || last == 0) return std::nullopt;
    const auto mid = path.rfind('/', last - 1);
    if (mid == std::string_view::npos || mid == 0) return std::nullopt;
    const auto first = path.rfind('/', mid - 1);
    // Unlike in read_peer_file, a slash is required before the publish level: /K/L/f is read as K,
    // L and f, while K/L/f is refused.
    if (first == std::string_view::npos) return std::nullopt;
    LocalFile f{std::string(path), std::string(path.substr(first + 1, mid - first - 1)),
                std::string(path.substr(mid + 1, last - mid - 1)), std::string(path.substr(last + 1))};
    // sync_file rebuilds these names below removed; a path refused here does not join the job, so
    // its file stays where it is.
    if (!util::is_valid_name(f.publish) || !util::is_valid_name(f.record) || !util::is_valid_name(f.name))
        return std::nullopt;
    return f;
}

}  // namespace zeri::rs::server
