// Recording synchronisation: one stream's time window replaced by the copies a peer REST server
// holds of it. The start route lists both sides; the worker stages every peer file, and only
// when all of them are staged moves the local window aside and puts the copies in place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "common/registry.h"
#include "core/json.h"
#include "core/runtime.h"
#include "core/values.h"
#include "logger/log.h"
#include "net/blocking.h"
#include "net/client.h"
#include "net/extract.h"
#include "net/url.h"
#include "rs/nvr/recording.h"
#include "rs/relay.h"
#include "rs/server/handlers.h"
#include "rs/server/sync_plan.h"
#include "util/fd.h"
#include "util/files.h"
#include "util/paths.h"
#include "util/printable.h"

ZLOG_FILE_TARGET()

namespace zeri::rs::server {

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

constexpr std::chrono::seconds kPeerDeadline{8};
// A recorded segment is far smaller; a peer sending more is not sending a segment.
constexpr std::size_t kFileLimit = std::size_t{4} << 30;

// ---- RECORDING_SYNC_LIST and the streams being synchronised ------------------------------------
struct SyncList {
    std::mutex mu;
    std::map<std::string, bj::object, std::less<>> tasks;
    std::set<std::string, std::less<>> running;  // app + "/" + stream
};
SyncList& sync_list() {
    static SyncList list;
    return list;
}

bj::object task_state(int status, std::int32_t removed, std::int32_t sync) {
    bj::object o;
    o["status"] = status;
    o["removed"] = removed;
    o["sync"] = sync;
    return o;
}

// Holds one stream for one synchronisation from the start request to the worker's end.
class StreamClaim {
public:
    static std::optional<StreamClaim> take(std::string key) {
        auto& l = sync_list();
        std::lock_guard lock(l.mu);
        if (!l.running.insert(key).second) return std::nullopt;
        return StreamClaim(std::move(key));
    }
    StreamClaim(StreamClaim&& o) noexcept : key_(std::move(o.key_)) { o.key_.clear(); }
    StreamClaim& operator=(StreamClaim&&) = delete;
    ~StreamClaim() {
        if (key_.empty()) return;
        auto& l = sync_list();
        std::lock_guard lock(l.mu);
        l.running.erase(key_);
    }

private:
    explicit StreamClaim(std::string key) : key_(std::move(key)) {}
    std::string key_;
};

std::optional<std::string> stream_dir_of(const std::string& app, const std::string& stream) {
    auto doc = common::APP_CONF_LIST().get(app);
    if (!doc) return std::nullopt;
    const bj::value whole(std::move(*doc));
    const auto root = core::text_at(whole, {"record", "path"}).value_or(std::string(kDefaultRecordRoot));
    return root + "/" + app + "/" + stream;
}

// Creates `dir` (mode 0777 under the umask) below `root`: each level made in, and opened below,
// the one opened before it, so no link on the way leads the making out.
std::expected<void, std::string> make_dir_under(const fs::path& root, const fs::path& dir) {
    const auto rel = util::relative_below(root, dir);
    if (!rel) return std::unexpected(util::beneath_error(EXDEV));
    std::error_code ec;
    if (!fs::is_directory(root, ec)) {
        fs::create_directories(root, ec);
        if (ec) return std::unexpected(ec.message());
    }
    util::Fd at(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!at) return std::unexpected(std::generic_category().message(errno));
    for (const auto& part : fs::path(*rel)) {
        const std::string name = part.string();
        if (name.empty() || name == ".") continue;
        if (::mkdirat(at.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
            return std::unexpected(std::generic_category().message(errno));
        auto next = util::open_beneath(at.get(), name, O_PATH | O_DIRECTORY);
        if (!next) return std::unexpected(util::beneath_error(next.error()));
        at = std::move(*next);
    }
    return {};
}

// Rename when it can, else copy and delete; the target is replaced. False when the file stays.
bool move_file(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (!ec) return true;
    if (!fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec)) return false;
    return fs::remove(from, ec);
}

bool is_empty_directory(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    return !ec && it == fs::directory_iterator();
}

// Removes `dir` and then its parents up to, not including, `stop`, while they are empty.
void remove_empty_up_to(fs::path dir, const fs::path& stop) {
    std::error_code ec;
    while (dir != stop && dir.has_parent_path() && is_empty_directory(dir)) {
        if (!fs::remove(dir, ec)) break;
        dir = dir.parent_path();
    }
}

struct Staged {
    PeerFile file;
    fs::path staging;
};

constexpr std::string_view kNoReserve = "the file system would have less than 5 % or 1 GiB free";

// Why `more` bytes may not go into the file system of `dir`; nothing when they may.
std::optional<std::string> disk_refusal(const fs::path& dir, std::uint64_t more) {
    std::error_code ec;
    const auto space = fs::space(dir, ec);
    if (ec) return "the free space of the file system is unknown, " + ec.message();
    if (!leaves_disk_reserve(space.available, space.capacity, more)) return std::string(kNoReserve);
    return std::nullopt;
}

// How many bytes of a download one look at the free space clears.
constexpr std::uint64_t kDiskStep = std::uint64_t{1} << 20;

// Refused: the file would break a bound, so staging stops and the synchronisation fails whole.
enum class Fetched { Staged, Failed, Refused };

// One peer file into its staging file, streamed; no staging file is left unless it arrived whole,
// within the length the peer listed and the disk's reserve.
net::Task<Fetched> fetch(const std::string& authority, const PeerFile& f, const fs::path& staging) {
    const fs::path dir = staging.parent_path();
    if (auto refused = f.size ? disk_refusal(dir, *f.size) : std::nullopt) {
        ZLOG_WARN("refuse the recording file {} : {}", f.file_name, *refused);
        co_return Fetched::Refused;
    }
    const std::string url = "http://" + authority + "/v1/server/download?file_path=" +
                            net::encode_query_value(f.file_path) + "&file_name=" + net::encode_query_value(f.file_name);
    ZLOG_INFO("begin download recording file from Another Orvane Rest Server : get {}", url);
    util::Fd fd(::open(staging.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd) {
        ZLOG_ERROR("download and save file fail. {}", std::strerror(errno));
        co_return Fetched::Failed;
    }
    bool written = true;
    std::uint64_t received = 0;
    std::uint64_t cleared = 0;  // the disk has room up to here
    std::optional<std::string> refusal;
    net::ClientRequest req{
        .method = net::GET,
        .url = url,
        .keep_alive = true,
        .deadline = kPeerDeadline,
        .log_target = kLogTarget,
        .body_limit = kFileLimit,
        .quiet = true,
        .body_sink = [&](std::string_view piece) {
            const std::uint64_t before = received;
            received += piece.size();
            if (f.size && received > *f.size) {
                refusal = fmt::format("it is longer than the {} bytes listed by the remote server", *f.size);
            } else if (received > cleared) {
                // the disk is asked once per step, for the whole step ahead, not for every piece
                std::uint64_t ahead = std::max<std::uint64_t>(kDiskStep, piece.size());
                if (f.size) ahead = std::min(ahead, *f.size - before);
                refusal = disk_refusal(dir, ahead);
                cleared = before + ahead;
            }
            if (refusal) return false;
            written = util::write_all(fd.get(), piece.data(), piece.size());
            return written;
        },
    };
    auto answer = co_await net::send(std::move(req));
    const bool closed = fd.close();
    std::error_code ec;
    if (refusal) {
        fs::remove(staging, ec);
        ZLOG_WARN("refuse the recording file {} : {}", f.file_name, *refusal);
        co_return Fetched::Refused;
    }
    if (!answer) {
        fs::remove(staging, ec);
        if (!written)
            ZLOG_ERROR("download and save file fail. {}", answer.error());
        else
            ZLOG_WARN("meet exception when try to download recording file: {}", answer.error());
        co_return Fetched::Failed;
    }
    if (answer->status != 200) {
        fs::remove(staging, ec);
        ZLOG_WARN("response from Another Orvane Rest Server, status code = {}", answer->status);
        co_return Fetched::Failed;
    }
    if (!closed) {
        fs::remove(staging, ec);
        ZLOG_ERROR("download and save file fail. {}", std::strerror(errno));
        co_return Fetched::Failed;
    }
    ZLOG_INFO("download and save file success");
    co_return Fetched::Staged;
}

void finish(const std::string& task_id, std::int32_t removed, std::int32_t synced) {
    auto& l = sync_list();
    std::lock_guard lock(l.mu);
    l.tasks[task_id] = task_state(0, removed, synced);
}

struct Job {
    std::string task_id, ip_addr, app, stream;
    std::uint16_t port = 0;
    std::vector<PeerFile> peer;
    std::vector<LocalFile> local;
};

// `claim` keeps the stream held until the worker ends, however it ends.
net::Task<void> sync_file(std::shared_ptr<Job> job, [[maybe_unused]] std::shared_ptr<StreamClaim> claim) {
    std::int32_t removed = 0, synced = 0;
    const auto stream_dir_text = stream_dir_of(job->app, job->stream);
    if (!stream_dir_text) {
        ZLOG_WARN("can not find app setting before sync file to local server! {}", job->app);
        finish(job->task_id, 0, 0);
        co_return;
    }
    const fs::path stream_dir(*stream_dir_text);
    const fs::path sync_root = stream_dir / "sync";
    const fs::path sync_dir = sync_root / job->ip_addr;
    std::error_code ec;
    // What existed before: a synchronisation that replaces nothing leaves no directory behind.
    fs::path anchor = sync_dir;
    while (anchor.has_relative_path() && !fs::exists(anchor, ec)) anchor = anchor.parent_path();
    if (!fs::is_directory(sync_dir, ec)) {
        fs::create_directories(sync_dir, ec);
        if (ec) {
            ZLOG_ERROR("{}", ec.message());
            finish(job->task_id, 0, 0);
            co_return;
        }
    }
    const std::string authority = url_authority(job->ip_addr, job->port);

    // 1. Stage every listed file.
    std::vector<Staged> staged;
    std::vector<fs::path> staging_dirs;
    const std::size_t wanted = job->peer.size();
    bool refused = false;
    for (auto& file : job->peer) {
        const fs::path dir = sync_dir / file.publish / file.record;
        if (auto made = make_dir_under(sync_dir, dir); !made) {
            ZLOG_ERROR("{}", made.error());
            continue;
        }
        staging_dirs.push_back(dir);
        // named with our process id: a start after a kill in the middle removes it
        fs::path staging = json::temp_path_beside(dir / file.file_name);
        const Fetched got = co_await fetch(authority, file, staging);
        if (got == Fetched::Staged) staged.push_back(Staged{std::move(file), std::move(staging)});
        if (got == Fetched::Refused) {
            refused = true;
            break;
        }
    }
    ZLOG_INFO("download and save file : {}", staged.size());

    // A window is replaced whole or not at all: a local file goes aside only when every file of
    // the peer's window is here to take its place.
    if (refused || staged.empty() || staged.size() != wanted) {
        ZLOG_WARN("the recording files of the remote server did not all arrive, nothing is replaced");
        for (const auto& s : staged) fs::remove(s.staging, ec);
        for (const auto& dir : staging_dirs) remove_empty_up_to(dir, anchor);
        remove_empty_up_to(sync_dir, anchor);
        finish(job->task_id, 0, 0);
        co_return;
    }

    // 2. Move the local window aside, publish level kept.
    const fs::path removed_dir = stream_dir / "removed";
    for (const auto& f : job->local) {
        const fs::path dir = removed_dir / f.publish / f.record;
        const fs::path target = dir / f.name;
        ZLOG_INFO("src_file_name = {} and dst_file_name = {} and dst_file_path = {}", f.absolute, target.string(),
                  dir.string());
        if (auto made = make_dir_under(stream_dir, dir); !made) {
            ZLOG_WARN("{}", made.error());
            continue;
        }
        if (move_file(f.absolute, target)) ++removed;
    }
    ZLOG_INFO("removed file : {}", removed);

    // 3. Record-start directories left empty go.
    for (const auto& f : job->local) {
        const fs::path dir = fs::path(f.absolute).parent_path();
        if (is_empty_directory(dir) && !fs::remove(dir, ec) && ec)
            ZLOG_WARN("Failed to remove directory: {}", ec.message());
    }

    // 4. The staged copies into their places.
    for (const auto& s : staged) {
        const fs::path dir = stream_dir / s.file.publish / s.file.record;
        if (auto made = make_dir_under(stream_dir, dir); !made) {
            ZLOG_WARN("{}", made.error());
            continue;
        }
        if (move_file(s.staging, dir / s.file.file_name)) ++synced;
    }
    ZLOG_INFO("sync success count = {}", synced);
    for (const auto& s : staged) remove_empty_up_to(s.staging.parent_path(), sync_dir);

    finish(job->task_id, removed, synced);
}

}  // namespace

net::Task<net::Response> start_sync(net::Request& req) {
    auto text = net::text_body(req);
    if (!text) co_return std::move(text.error());
    auto r = read_sync_request(*text);
    if (!r) co_return net::reply_message(400, "invalid request!");

    const auto stream_dir = stream_dir_of(r->app_name, r->stream_name);
    if (!stream_dir) {
        ZLOG_WARN("can not find app setting before sync file to local server! {}", r->app_name);
        co_return net::reply_message(500, "internal error!");
    }
    const auto window = read_window(r->date, r->start_time, r->end_time);
    if (!window) co_return net::reply_message(500, "internal error!");

    auto claim = StreamClaim::take(r->app_name + "/" + r->stream_name);
    if (!claim) co_return net::reply_message(409, "the recording files of the stream are being synchronised");

    auto job = std::make_shared<Job>();
    for (const auto& path : nvr::get_file_list(*stream_dir, "", window->start, window->end))
        if (auto f = read_local_file(path)) job->local.push_back(std::move(*f));

    const std::string url = "http://" + url_authority(r->ip_addr, r->port) + "/v1/apps/" +
                            net::encode_segment(r->app_name) + "/streams/" + net::encode_segment(r->stream_name) +
                            "/recording?date=" + net::encode_query_value(r->date) +
                            "&start_time=" + net::encode_query_value(r->start_time) +
                            "&end_time=" + net::encode_query_value(r->end_time) + "&file_format=";
    net::ClientRequest list_req{
        .method = net::GET,
        .url = url,
        .json_body = std::string(),
        .connection_close = true,
        .deadline = kPeerDeadline,
        .peer = "An other Orvane Rest Server",
        .log_target = kLogTarget,
        .quiet = true,
    };
    ZLOG_INFO("send request to An other Orvane Rest Server : get {}", url);
    auto answer = co_await net::send(std::move(list_req));
    if (!answer) {
        ZLOG_ERROR("http request to An Other Orvane Rest Server meet exception : {}", answer.error());
        co_return net::reply_message(500, kNetworkException);
    }
    if (answer->status != 200) {
        ZLOG_WARN("response from Another Orvane Rest Server, status code = {}, body = {}", answer->status,
                  util::printable(answer->body));
        if (answer->status == 404) {
            ZLOG_WARN("can not find any recording file from the server");
            co_return net::reply_message(404, "sync recording file fail!");
        }
        ZLOG_WARN("mee error when try to get recording file from the server");
        co_return net::reply_message(500, "sync recording file fail!");
    }
    auto list = read_peer_list(answer->body);
    if (!list && list.error() == PeerListError::NotJson) {
        ZLOG_WARN("meet error when try to parse response body of the remote server");
        co_return net::reply_message(500, "sync recording file fail");
    }
    // Only what our own search would list for this stream's window: a peer can fill neither the
    // tree nor the window with files of its choosing. A long list takes its time (a local instant
    // for every name), so it is read off the worker.
    PeerSelection chosen;
    if (list) {
        const std::size_t listed = list->size();
        // a test run may lower the bound, never raise it
        const std::size_t most = std::min(kMaxPeerFiles, req.context->bounds.sync_peer_files.value_or(kMaxPeerFiles));
        // Named first: g++ 12 destroys a lambda written into the awaited call twice.
        auto select = [list = std::move(*list), app = r->app_name, stream = r->stream_name, w = *window, most] {
            return select_peer_files(list, app, stream, w, most);
        };
        chosen = co_await net::run_blocking(std::move(select));
        if (chosen.skipped > 0)
            ZLOG_WARN("skip {} of the {} recording files listed by the remote server : not of the stream in the time "
                      "range, or past the first {}",
                      chosen.skipped, listed, most);
    }
    if (chosen.files.empty()) {
        ZLOG_WARN("can not find any recording file from the remote server");
        co_return net::reply_message(500, "sync recording file fail!");
    }

    const std::string task_id = r->app_name + "_" + r->stream_name + "_" + std::to_string(std::time(nullptr));
    {
        auto& l = sync_list();
        std::lock_guard lock(l.mu);
        l.tasks[task_id] = task_state(1, 0, 0);
    }
    job->task_id = task_id;
    job->ip_addr = r->ip_addr;
    job->port = r->port;
    job->app = r->app_name;
    job->stream = r->stream_name;
    job->peer = std::move(chosen.files);
    auto held = std::make_shared<StreamClaim>(std::move(*claim));
    std::function<net::Task<void>()> task = [job, held] { return sync_file(job, held); };
    co_await runtime::spawn_here(std::move(task));

    bj::object reply;
    reply["code"] = 200;
    reply["message"] = "sync recording file has started!";
    reply["taskId"] = task_id;
    co_return net::reply_json(200, reply);
}

net::Task<net::Response> get_sync_status(net::Request& req) {
    const std::string id = net::percent_decode(req.param("task_id"));
    auto& l = sync_list();
    std::optional<bj::object> state;
    {
        std::lock_guard lock(l.mu);
        if (auto it = l.tasks.find(id); it != l.tasks.end()) state = it->second;
    }
    if (!state) co_return net::reply_message(404, "can not find the sync task id");
    co_return net::reply_json(200, *state);
}

}  // namespace zeri::rs::server
