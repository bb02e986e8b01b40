#include "hls/playlist.h"

#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "common/registry.h"
#include "common/vod_session.h"
#include "core/values.h"
#include "core/json.h"
#include "file_format/mp4/moov.h"
#include "file_format/mp4/segment.h"
#include "file_format/mp4/segment_census.h"
#include "file_format/ts/meta.h"
#include "file_format/ts/segment.h"
#include "hls/address.h"
#include "hls/key.h"
#include "hls/masks.h"
#include "hls/names.h"
#include "hls/number_text.h"
#include "hls/validator.h"
#include "logger/log.h"
#include "net/async_mutex.h"
#include "net/blocking.h"
#include "net/client.h"
#include "util/ascii.h"
#include "util/mask_url.h"
#include "util/text.h"

namespace zeri::hls {
ZLOG_FILE_TARGET()

namespace {

// The callback words its refusal as the link checks do.
constexpr std::string_view kValidatorTarget = "zeri::hls::validator";

// The low bits of a non-negative JSON integer, else the default.
template <class T>
T setting(const boost::json::value& doc, std::initializer_list<std::string_view> path, T fallback) {
    const auto n = core::number_at(doc, path);
    return n ? static_cast<T>(*n) : fallback;
}

std::optional<std::string> media_type(std::string_view file_name) {
    if (file_name.ends_with(".ts")) return "ts";
    if (file_name.ends_with(".mp4")) return "mp4";
    if (file_name.ends_with(".mp3")) {
        ZLOG_WARN("the media type can not be supported : mp3");
    } else if (file_name.ends_with(".mov")) {
        ZLOG_WARN("the media type can not be supported : mov");
    } else {
        ZLOG_WARN("the media type can not be supported : ");
    }
    return std::nullopt;
}

// The longest the user callback may take: a backend that hangs refuses.
constexpr std::chrono::milliseconds kCallbackDeadline{3000};

// POSTs {"url": request text, "ip": client address} to `callback_url`. Only a 2xx answer within
// the deadline admits; a refusal is logged here.
net::Task<bool> ask_callback(std::string callback_url, std::string request_text, std::string client_ip) {
    boost::json::object body;
    body["url"] = request_text;
    body["ip"] = client_ip;
    net::ClientRequest req;
    req.method = net::POST;
    req.url = callback_url;
    req.json_body = json::compact(body);
    req.deadline = kCallbackDeadline;
    req.quiet = true;
    req.body_limit = 1024 * 1024;  // the answer's body is not read
    auto res = co_await net::send(std::move(req));
    if (!res) {
        ZLOG_AT(logger::Level::WARN, kValidatorTarget, "call back meet exception : {}", res.error());
        ZLOG_WARN("reject by remote system : {}", util::mask_url(callback_url));
        co_return false;
    }
    if (res->status < 200 || res->status > 299) {
        ZLOG_AT(logger::Level::WARN, kValidatorTarget, "call back response : status code : {}", res->status);
        ZLOG_WARN("reject by remote system : {}", util::mask_url(callback_url));
        co_return false;
    }
    co_return true;
}

template <class Segments>
std::vector<float> durations_of(const Segments& segments) {
    std::vector<float> out;
    out.reserve(segments.size());
    for (const auto& s : segments) out.push_back(s.duration);
    return out;
}

// The media files whose index is being built, each with the lock its builder holds: a playlist or
// segment request for the same file waits for that build instead of reading the file once more,
// and requests for other files wait for nothing.
class Builds {
public:
    std::shared_ptr<net::AsyncMutex> of(const std::string& path) {
        std::lock_guard lock(mu_);
        auto& slot = files_[path];
        if (auto held = slot.lock()) return held;
        // The entry goes with the last request that holds the lock.
        std::shared_ptr<net::AsyncMutex> fresh(new net::AsyncMutex, [this, path](net::AsyncMutex* m) {
            forget(path);
            delete m;
        });
        slot = fresh;
        return fresh;
    }

private:
    void forget(const std::string& path) {
        std::lock_guard lock(mu_);
        auto it = files_.find(path);
        if (it != files_.end() && it->second.expired()) files_.erase(it);
    }

    std::mutex mu_;
    std::unordered_map<std::string, std::weak_ptr<net::AsyncMutex>> files_;
};

Builds& BUILDS() {
    // Never destroyed: a request still waiting at exit lets go of its lock after statics are gone.
    static auto* builds = new Builds;
    return *builds;
}

}  // namespace

std::shared_ptr<const std::vector<file_format::ts::Segment>> cached_ts_index(const std::string& path,
                                                                             const file_format::FileIdentity& identity) {
    auto segments = file_format::ts::get_segments(path, identity);
    return segments && file_format::ts::get_psi(path, identity) ? segments : nullptr;
}

namespace {

// The durations of the index cached for the file at `path` as `identity` describes it now.
std::optional<std::vector<float>> cached_durations(const std::string& path, const file_format::FileIdentity& identity,
                                                   bool is_ts) {
    if (is_ts) {
        if (auto segments = cached_ts_index(path, identity)) return durations_of(*segments);
    } else if (auto list = file_format::mp4::SEGMENT_LIST().get(path, identity)) {
        return durations_of(list->segments);
    }
    return std::nullopt;
}

net::Task<Answer> vod_playlist(std::shared_ptr<const common::AppVersion> app, std::vector<std::string_view> parts,
                               const std::string& request_text, const std::string& query, const std::string& client_ip,
                               const std::string& peer_ip) {
    const boost::json::value& doc = app->doc();
    const std::string& app_name = app->name();
    const auto type = media_type(parts.back());
    if (!type) co_return answer(403, "media is not supported");
    const std::string relative = join(parts, 1, parts.size());
    // A path part that could climb out of the storage directory names no media file of ours.
    if (!all_safe_parts({parts.begin() + 1, parts.end()})) {
        ZLOG_WARN("the path of the media file is invalid : {}", masked(request_text));
        co_return answer(404, "can not find the resources");
    }

    const auto white = split_list(core::text_at(doc, {"security", "ip_white_list"}));
    const auto black = split_list(core::text_at(doc, {"security", "ip_black_list"}));
    if (!check_remote_ip(client_ip, white, black)) {
        ZLOG_WARN("the client ip was blocked : {}", client_ip);
        co_return answer(403, "Client IP was blocked");
    }
    if (core::bool_at(doc, {"security", "token_protect"}) == true) {
        const std::string shared_key = core::text_at(doc, {"security", "shared_key"}).value_or("");
        if (query.empty() || !check_token(app_name, relative, shared_key, query)) {
            ZLOG_WARN("the url is invalid : {}", masked(request_text));
            co_return answer(403, "invalid request");
        }
    }
    if (auto callback = core::text_at(doc, {"security", "callback_url"}); callback && !callback->empty()) {
        if (!co_await ask_callback(*callback, request_text, client_ip)) co_return answer(403, "invalid request");
    }

    const auto storage = core::text_at(doc, {"storage_dir"});
    if (!storage || storage->empty()) co_return answer(404, "can not find the resources");
    const std::string file_path = *storage + "/" + relative;
    auto file = file_format::MediaFile::open_beneath(*storage, relative);
    if (!file) {
        file_format::MEDIA_CACHE().drop(file_path);  // what was read from it is no use now
        ZLOG_ERROR("can not open media file : {}", file_path);
        ZLOG_ERROR("{}", file.error());
        co_return answer(404, "can not find the resources");
    }

    auto key = read_key_document(app_name, relative);
    if (!key) co_return answer(500, "internal error");
    if (*key) ZLOG_INFO("the media need encrypted by AES : {}", describe_key(**key));

    const auto settings = playlist_settings(doc);
    auto segments = co_await segment_index(std::move(*file), file_path, *type, settings);
    if (!segments) co_return answer(500, "internal error");

    std::string sid;
    if (core::bool_at(doc, {"hls", "cdn_origin"}) != true) {
        sid = generate_session_id();
        ZLOG_INFO("the hls playback will have a session : {}", masked_sid(sid));
        common::VOD_SESSION_LIST().put(
            sid, common::M3u8Session{app_name, relative, *key ? (*key)->key : std::string(), std::chrono::steady_clock::now()},
            client_ip, peer_ip);
    }
    Answer a{make_playlist(sid, settings.version, settings.segment_duration, *segments, *key ? (*key)->url : ""), 200,
             !sid.empty()};
    co_return a;
}

net::Task<Answer> record_playlist(std::shared_ptr<const common::AppVersion> app,
                                  const std::vector<std::string_view>& parts, const std::string& query,
                                  const std::string& client_ip) {
    const boost::json::value& doc = app->doc();
    const std::string& app_name = app->name();
    const std::string stream(parts[1]);
    if (!is_safe_part(app_name) || !is_safe_part(stream)) co_return answer(404, "invalid url");
    // Recordings are played under the application's playback lists.
    const auto white = split_list(core::text_at(doc, {"playback", "security", "white_ip_list"}));
    const auto black = split_list(core::text_at(doc, {"playback", "security", "black_ip_list"}));
    if (!check_remote_ip(client_ip, white, black)) {
        ZLOG_WARN("the client ip was blocked : {}", client_ip);
        co_return answer(403, "Client IP was blocked");
    }
    const std::string root = core::text_at(doc, {"record", "path"}).value_or("/usr/local/nvr");
    const std::string dir = root + "/" + app_name + "/" + stream;
    const auto range = get_time_range_from_query_str(query);
    // A query that names no window at all is no recording request.
    if (!range || *range == std::pair<std::uint64_t, std::uint64_t>{0, 0}) co_return answer(404, "invalid url");
    // Off the worker: its other connections go on meanwhile.
    auto build = [dir, app_name, stream, range = *range] {
        return record_playlist_text(dir, app_name, stream, range.first, range.second);
    };
    auto text = co_await net::run_blocking(std::move(build));
    if (!text) co_return answer(404, "There are no any nvr content in the directory");
    co_return answer(200, std::move(*text));
}

}  // namespace

net::Task<std::expected<std::vector<float>, std::string>> segment_index(file_format::MediaFile file, std::string path,
                                                                        std::string type, PlaylistSettings settings) {
    // Built once for each state of the file, one build at a time: a request that comes meanwhile
    // answers from what that build stored.
    const auto identity = file.identity();
    if (identity) {
        if (auto cached = cached_durations(path, *identity, util::lower(type) == "ts")) co_return std::move(*cached);
    }
    const auto build = BUILDS().of(path);
    const auto building = co_await build->lock();
    // Named first, and awaited outside the co_return: g++ 12 mishandles both.
    auto build_index = [file = std::move(file), path, type, settings]() mutable {
        return make_segment(std::move(file), path, type, settings.segment_duration, settings.max_count_detect_packet,
                            settings.skip_packet_pace);
    };
    auto index = co_await net::run_blocking(std::move(build_index));
    co_return index;
}

std::string generate_session_id() {
    static constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    static constexpr std::size_t kLength = 22;  // 62^22: more than 130 bits
    std::string id;
    id.reserve(kLength);
    unsigned char buf[64];
    while (id.size() < kLength) {
        if (RAND_bytes(buf, sizeof buf) != 1) throw std::runtime_error("the random source failed");
        for (unsigned char b : buf) {
            // 248 = 4 × 62: the bytes above would favour the first characters.
            if (b >= 248 || id.size() == kLength) continue;
            id.push_back(kAlphabet[b % 62]);
        }
    }
    return id;
}

PlaylistSettings playlist_settings(const boost::json::value& doc) {
    PlaylistSettings s;
    s.segment_duration = setting<std::uint32_t>(doc, {"hls", "segment_duration"}, 10000);
    s.max_count_detect_packet = setting<std::uint32_t>(doc, {"ts", "max_count_detect_packet"}, 20000);
    s.skip_packet_pace = setting<std::uint32_t>(doc, {"ts", "skip_packet_pace"}, 2000);
    s.version = setting<std::uint8_t>(doc, {"hls", "version"}, 3);
    return s;
}

std::string make_playlist(const std::string& session_id, std::uint8_t version, std::uint32_t segment_duration,
                          const std::vector<float>& segments, const std::string& key_url) {
    // RFC 8216: every EXTINF, rounded, must fit the target, and a target of 0 is none.
    long target = segment_duration / 1000;
    for (float d : segments) target = std::max(target, std::lround(d));
    target = std::max(target, 1L);
    std::string text;
    text.reserve(128 + segments.size() * (40 + session_id.size()));
    text += "#EXTM3U\r\n#EXT-X-VERSION:";
    text += std::to_string(version);
    text += "\r\n#EXT-X-TARGETDURATION:";
    text += std::to_string(target);
    text += "\r\n#EXT-X-MEDIA-SEQUENCE:0\r\n";
    if (!key_url.empty()) {
        text += "#EXT-X-KEY:METHOD=AES-128,URI=\"";
        text += key_url;
        text += "\"\r\n";
    }
    for (std::size_t n = 0; n < segments.size(); ++n) {
        text += "#EXTINF:";
        text += number_text(segments[n]);
        text += ",\r\nmedia_";
        text += std::to_string(n);
        text += ".ts";
        if (!session_id.empty()) {
            text += "?sid=";
            text += session_id;
        }
        text += "\r\n";
    }
    text += "#EXT-X-ENDLIST";
    return text;
}

namespace {

// The identity of the open file, which what is read from it is cached under; logged when it can
// not be had.
std::optional<file_format::FileIdentity> cache_identity(const file_format::MediaFile& file, const std::string& path) {
    auto identity = file.identity();
    if (identity) return *identity;
    ZLOG_ERROR("can not open media file : {}", path);
    ZLOG_ERROR("{}", identity.error());
    return std::nullopt;
}

// The TS index is built once for each state of the file and then served from the cache.
std::expected<std::vector<float>, std::string> ts_index(file_format::MediaFile file, const std::string& path,
                                                        std::uint32_t segment_duration,
                                                        std::uint32_t max_count_detect_packet,
                                                        std::uint32_t skip_packet_pace) {
    namespace ts = file_format::ts;
    // Taken before the file is read: a change while it is read makes the entry miss next time.
    const auto identity = cache_identity(file, path);
    if (!identity) return std::unexpected("can not get segments from the file");
    if (auto cached = cached_durations(path, *identity, true)) return std::move(*cached);
    ZLOG_INFO("start to make segment list for the file {}", path);
    auto scan = ts::parse_psi(file, max_count_detect_packet);
    if (!scan) {
        ZLOG_ERROR("can not get the pat,pmt from the file : {}", path);
        return std::unexpected("can not get segments from the file");
    }
    ts::add_psi_to_cache(path, *identity, scan->psi);
    auto segments = ts::read_segments(file, scan->video_pid, scan->first_video_packet, skip_packet_pace, segment_duration,
                                      max_count_detect_packet);
    if (!segments) {
        ZLOG_ERROR("can not get the segments from the file : {}", path);
        return std::unexpected("can not get segments from the file");
    }
    auto durations = durations_of(*segments);
    ts::add_segments_to_cache(path, *identity, std::move(*segments));
    ZLOG_INFO("end to make segment list for the file {}", path);
    return durations;
}

// The MP4 index is cut once for each state of the file and then served from the cache.
std::expected<std::vector<float>, std::string> mp4_index(file_format::MediaFile file, const std::string& path,
                                                         std::uint32_t segment_duration) {
    namespace mp4 = file_format::mp4;
    const auto identity = cache_identity(file, path);
    if (!identity) return std::unexpected("can not get the meta data of the file");
    if (auto cached = cached_durations(path, *identity, false)) return std::move(*cached);
    auto meta = mp4::parse_meta_data(file, mp4::check_segment_records);
    if (!meta) {
        ZLOG_ERROR("can not get the meta data of the file : {} : {}", path, meta.error().text);
        return std::unexpected("can not get the meta data of the file");
    }
    // Never fails: a file without a sync sample gets an empty index, and its playlist no segment.
    auto segments = mp4::read_segments(*meta, segment_duration);
    // Refused here, before any segment is made: playlists of the file fail with its segments.
    if (auto within = mp4::check_segment_costs(*meta, segments); !within) {
        ZLOG_ERROR("can not get the meta data of the file : {} : {}", path, within.error());
        return std::unexpected("can not get the meta data of the file");
    }
    auto durations = durations_of(segments);
    // Only the segment list holds the record: a segment request reads nothing else of it.
    mp4::add_segments_to_cache(path, *identity, std::move(segments),
                               std::make_shared<const mp4::Mp4Meta>(std::move(*meta)));
    ZLOG_INFO("success get meta data and segments info from the file : {}", path);
    return durations;
}

}  // namespace

std::expected<std::vector<float>, std::string> make_segment(file_format::MediaFile file, const std::string& path,
                                                            std::string extension, std::uint32_t segment_duration,
                                                            std::uint32_t max_count_detect_packet,
                                                            std::uint32_t skip_packet_pace) {
    const auto ext = util::lower(extension);
    if (ext == "mp4") return mp4_index(std::move(file), path, segment_duration);
    if (ext == "ts") return ts_index(std::move(file), path, segment_duration, max_count_detect_packet, skip_packet_pace);
    return std::vector<float>{};
}

net::Task<Answer> handle_m3u8(std::string path, std::string query, std::string client_ip, std::string peer_ip) {
    const std::string request_text = path + "?" + query;
    auto parts = util::split(request_text, '/');
    parts.pop_back();
    parts.erase(parts.begin());
    if (parts.size() < 2) co_return answer(404, "invalid url");
    const std::string_view app_name = parts.front();
    if (auto vod = common::VOD_APP_CONF_LIST().find(app_name))
        co_return co_await vod_playlist(std::move(vod), std::move(parts), request_text, query, client_ip, peer_ip);
    if (auto live = common::APP_CONF_LIST().find(app_name))
        co_return co_await record_playlist(std::move(live), parts, query, client_ip);
    co_return answer(404, "invalid url");
}

}  // namespace zeri::hls
