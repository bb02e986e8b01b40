/*
 * Serves the console's player pages by filling page templates from static/. A single-stream
 * request takes its values from the route's parameters, each decoded, checked and escaped; a
 * multi-stream request names a JSON file below conf/, which read_layout turns into a Layout. Both
 * end in fill_template and admin::reply_page. PlayerForm picks the template and the extra
 * placeholders, so the public get_ functions are thin calls into single_page or multi_page. No
 * state is kept here between requests.
 */
#include "ws/app/player.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/json.h"
#include "logger/log.h"
#include "net/extract.h"
#include "net/url.h"
#include "util/fd.h"
#include "util/files.h"
#include "util/names.h"
#include "util/text.h"
#include "util/utf8.h"
#include "ws/admin/static_file.h"

ZERI_JSON_DESCRIBE(zeri::ws::app::ShiftInfo, shifttime);

namespace zeri::ws::app {
ZLOG_FILE_TARGET()

namespace {

// A new form needs a case in player_files and, when its page has placeholders of its own, a branch
// in both single_page and multi_page.
enum class PlayerForm { Hls, Flv, Shift, Nvr };

struct PlayerFiles {
    const char* single;
    const char* multi;
};

PlayerFiles player_files(PlayerForm form) {
    switch (form) {
        case PlayerForm::Hls: return {"static/hls.html", "static/hls_multi_stream.html"};
        case PlayerForm::Flv: return {"static/flv.html", "static/flv_multi_stream.html"};
        case PlayerForm::Shift: return {"static/shift.html", "static/shift_multi_stream.html"};
        case PlayerForm::Nvr: return {"static/nvr.html", "static/nvr_multi_stream.html"};
    }
    return {"", ""};
}

// A template whole, or the empty text when it cannot be read: a missing template is no failure.
std::string read_player_template(const char* path) {
    auto text = util::read_file_text(path);
    if (!text || !util::is_valid_utf8(*text)) return {};
    return std::move(*text);
}

net::Response refuse_player_value(std::string_view what) {
    return net::reply_text(400, "invalid player parameter : " + std::string(what));
}

// Why a layout file could not be had, as the route answers it.
struct PlayerLayoutRefusal {
    net::Response reply;
};

// conf/<name>, a regular file opened without following a link; its text when it is UTF-8.
std::expected<std::string, PlayerLayoutRefusal> read_layout_file(std::string_view name) {
    auto not_found = [] { return std::unexpected(PlayerLayoutRefusal{net::reply_text(404, "File not found")}); };
    auto unreadable = [] { return std::unexpected(PlayerLayoutRefusal{net::reply_text(500, "meet exception when read file")}); };
    // A plain file name right below conf/: no path of any other kind reaches the disk.
    if (!util::is_valid_name(name)) return not_found();
    const std::string path = "conf/" + std::string(name);
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, which ends
    // in the 500 below. O_NONBLOCK keeps the open of a FIFO without a writer from hanging the
    // thread.
    const util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) {
        if (errno == ENOENT || errno == ENOTDIR) return not_found();
        return unreadable();
    }
    // A directory can be opened read-only too, so a successful open proves little; the type is
    // asked of the descriptor.
    struct stat st{};
    const bool regular = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
    if (!regular) return unreadable();
    auto text = util::read_file_text(path);
    if (!text || !util::is_valid_utf8(*text)) return unreadable();
    return std::move(*text);
}

// Boost.JSON parses 8080 as int64 and uses uint64 only for numbers beyond the int64 range, so both
// kinds are asked. -1, 80.0 and "80" give nullopt, and read_layout then keeps its default.
std::optional<std::uint64_t> layout_number(const boost::json::value* v) {
    if (!v) return std::nullopt;
    if (v->is_uint64()) return v->get_uint64();
    if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
    return std::nullopt;
}

const boost::json::string* layout_text(const boost::json::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    return v ? v->if_string() : nullptr;
}

net::Task<net::Response> single_page(net::Request& req, PlayerForm form) {
    std::vector<Placeholder> values;
    // Decoding comes before the check, so that %2F is judged as the slash it stands for, and
    // escaping comes after it, so that the check sees the raw value. The placeholder is held as a
    // view, which the literals passed below outlive.
    auto take = [&](std::string_view placeholder, std::string_view param, bool (*valid)(std::string_view)) {
        std::string value = net::percent_decode(req.param(param));
        if (!valid(value)) return false;
        values.push_back({placeholder, util::escape_markup(value)});
        return true;
    };
    auto is_name = [](std::string_view v) { return util::is_valid_name(v); };
    if (!take("{host}", "host", is_host_text)) co_return refuse_player_value("host");
    if (!take("{port}", "port", is_digits)) co_return refuse_player_value("port");
    if (!take("{app_name}", "app_name", is_name)) co_return refuse_player_value("app_name");
    if (!take("{stream_name}", "stream_name", is_name)) co_return refuse_player_value("stream_name");
    if (form == PlayerForm::Shift) {
        auto q = net::query_record<ShiftInfo>(req);
        if (!q) co_return std::move(q.error());
        // 60 when the query has no shifttime; the multi-stream page falls back to Layout's 30
        // instead.
        values.push_back({"{shifttime}", std::to_string(q->shifttime.value_or(60))});
    }
    if (form == PlayerForm::Nvr) {
        if (!take("{start_time}", "start_time", is_digits)) co_return refuse_player_value("start_time");
        if (!take("{end_time}", "end_time", is_digits)) co_return refuse_player_value("end_time");
    }
    co_return admin::reply_page(fill_template(read_player_template(player_files(form).single), values));
}

net::Task<net::Response> multi_page(net::Request& req, PlayerForm form) {
    std::string page = read_player_template(player_files(form).multi);
    auto text = read_layout_file(net::percent_decode(req.param("json_file")));
    if (!text) co_return std::move(text.error().reply);
    auto doc = json::parse(*text);
    if (!doc) {
        ZLOG_ERROR("meet error when parse player config file : {}", doc.error());
        co_return net::reply_text(500, "invalid file format");
    }
    Layout layout = read_layout(*doc);
    if (!is_host_text(layout.host)) {
        ZLOG_ERROR("meet error when parse player config file : the host is not a host name or address");
        co_return net::reply_text(500, "invalid file format");
    }
    // stream_list has escaped its texts already, and escaping them again would show entities on
    // the page; the numbers need none.
    std::vector<Placeholder> values = {
        {"{stream_list}", stream_list(layout.streams)},
        {"{host}", util::escape_markup(layout.host)},
        {"{port}", std::to_string(layout.port)},
        {"{width}", std::to_string(layout.width)},
        {"{height}", std::to_string(layout.height)},
    };
    if (form == PlayerForm::Shift) values.push_back({"{shifttime}", std::to_string(layout.shifttime)});
    if (form == PlayerForm::Nvr) {
        values.push_back({"{start_time}", std::to_string(layout.start_time)});
        values.push_back({"{end_time}", std::to_string(layout.end_time)});
    }
    co_return admin::reply_page(fill_template(std::move(page), values));
}

}  // namespace

std::string fill_template(std::string text, std::span<const Placeholder> values) {
    for (const auto& [name, value] : values) {
        // An empty name would match at once and move from by nothing, so the loop below would
        // never end.
        if (name.empty()) continue;
        std::string out;
        std::size_t from = 0;
        // from is the place in the old text behind the last match. The inserted value goes to out
        // only, so this pass does not search it: {a}-{a} with the value {a}1 gives {a}1-{a}1. A
        // match at 0 still moves from to the length of the name, so 0 after the loop can only mean
        // no match.
        for (std::size_t at; (at = text.find(name, from)) != std::string::npos; from = at + name.size()) {
            out.append(text, from, at - from);
            out.append(value);
        }
        if (from == 0) continue;  // not found: the text stays as it is
        out.append(text, from);
        text = std::move(out);
    }
    return text;
}


bool is_host_text(std::string_view text) {
    if (text.empty() || text.size() > 255) return false;
    for (char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == ':' || c == '[' || c == ']';
        if (!ok) return false;
    }
    return true;
}

// The largest 64-bit unsigned number has 20 digits. single_page puts the text into the page
// unconverted, so 00012 keeps its zeros.
bool is_digits(std::string_view text) {
    if (text.empty() || text.size() > 20) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

Layout read_layout(const boost::json::value& doc) {
    Layout l;
    const auto* o = doc.if_object();
    if (!o) return l;
    if (const auto* host = layout_text(*o, "host")) l.host = std::string(*host);
    const std::pair<std::string_view, std::uint64_t*> numbers[] = {
        {"port", &l.port},           {"width", &l.width},           {"height", &l.height},
        {"shifttime", &l.shifttime}, {"start_time", &l.start_time}, {"end_time", &l.end_time},
    };
    for (const auto& [key, out] : numbers)
        if (auto n = layout_number(o->if_contains(key))) *out = *n;
    const auto* streams = o->if_contains("streams");
    if (!streams || !streams->is_array()) return l;
    for (const auto& entry : streams->get_array()) {
        const auto* e = entry.if_object();
        if (!e) continue;
        const auto *title = layout_text(*e, "title"), *app = layout_text(*e, "app"), *stream = layout_text(*e, "stream");
        // An entry counts only with all three strings; one without stream is dropped and the
        // others are still listed.
        if (!title || !app || !stream) continue;
        l.streams.push_back({std::string(*title), std::string(*app), std::string(*stream)});
    }
    return l;
}

std::string stream_list(const std::vector<StreamEntry>& streams) {
    std::string out;
    for (const auto& s : streams) {
        out += "<li data-app=\"";
        out += util::escape_markup(s.app);
        out += "\" data-stream=\"";
        out += util::escape_markup(s.stream);
        out += "\">";
        out += util::escape_markup(s.title);
        out += "</li>";
    }
    return out;
}

// These pass on the task of the page coroutine, which holds req by reference, so the request must
// live until the task is done.
net::Task<net::Response> get_hls(net::Request& req) { return single_page(req, PlayerForm::Hls); }
net::Task<net::Response> get_flv(net::Request& req) { return single_page(req, PlayerForm::Flv); }
net::Task<net::Response> get_shift(net::Request& req) { return single_page(req, PlayerForm::Shift); }
net::Task<net::Response> get_nvr(net::Request& req) { return single_page(req, PlayerForm::Nvr); }
net::Task<net::Response> get_multi_hls(net::Request& req) { return multi_page(req, PlayerForm::Hls); }
net::Task<net::Response> get_multi_flv(net::Request& req) { return multi_page(req, PlayerForm::Flv); }
net::Task<net::Response> get_multi_shift(net::Request& req) { return multi_page(req, PlayerForm::Shift); }
net::Task<net::Response> get_multi_nvr(net::Request& req) { return multi_page(req, PlayerForm::Nvr); }

net::Task<net::Response> tv_wall(net::Request&) {
    co_return admin::reply_page(read_player_template("static/tvwall.html"));
}

}  // namespace zeri::ws::app
