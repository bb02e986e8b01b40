/*
 * Reads and saves the six per-application settings with one pair of handlers, driven by a Section
 * that holds the path word, the log targets and the table of required properties. get_route and
 * save_route bind a section to a handler. Reading relays a GET and maps the answer; saving first
 * checks the body against the section's table through first_missing, then posts it to the
 * configuration server. The order of a table's rows decides which missing property a client is
 * told about first.
 */
#include "rs/app/setting_family.h"

#include <array>
#include <string>

#include "core/json.h"
#include "core/values.h"
#include "logger/log.h"
#include "net/extract.h"
#include "net/url.h"
#include "rs/app/common.h"

ZLOG_TARGET("zeri::rs::app::setting")

namespace zeri::rs::app {

namespace {

// Used both for a name that app_name_param rejects and for the not_found text of the relay, so the
// client cannot tell the two cases apart.
constexpr std::string_view kSettingAppNotExist = "the app is not exist";

using K = Kind;

// Columns are the key, a member inside it (empty when the key's own value is meant), the kind of
// value demanded and the text of the refusal.
constexpr std::array<Required, 2> kInputRequired{{
    {"gop", "", K::Boolean, "the property gop is missing"},
    {"stream_timeout", "", K::Count, "the property stream_timeout is missing"},
}};

constexpr std::array<Required, 14> kPlaybackRequired{{
    {"cdn_origin", "", K::Boolean, "the property 'cdn_origin' is missing"},
    {"cross_domain", "", K::Boolean, "the property 'cross_domain' is missing"},
    {"token_protect", "", K::Boolean, "the property 'token_protect' is missing"},
    {"protocol_rtmp", "", K::Boolean, "the property 'protocol_rtmp' is missing"},
    {"protocol_rtsp", "", K::Boolean, "the property 'protocol_rtsp' is missing"},
    {"protocol_flv", "", K::Boolean, "the property 'protocol_flv' is missing"},
    {"protocol_hls", "", K::Boolean, "the property 'protocol_hls' is missing"},
    {"protocol_webrtc", "", K::Boolean, "the property 'protocol_webrtc' is missing"},
    {"max_segment_duration", "", K::Count, "the property 'max_segment_duration' is missing"},
    {"fmp4_merge", "", K::Boolean, "the property 'fmp4_merge' is missing"},
    {"shared_key", "", K::Text, "the property 'shared_key' is missing"},
    {"white_ip_list", "", K::Text, "the property 'white_ip_list' is missing"},
    {"black_ip_list", "", K::Text, "the property 'black_ip_list' is missing"},
    {"callback_url", "", K::Text, "the property 'callback_url' is missing"},
}};

constexpr std::array<Required, 5> kRecordRequired{{
    {"enable", "", K::Boolean, "the property 'enable' is missing"},
    {"fmp4", "", K::Boolean, "the property 'fmp4' is missing"},
    {"max_segment_duration", "", K::Count, "the property 'max_segment_duration' is missing"},
    {"max_days", "", K::Count, "the property 'max_days' is missing"},
    {"path", "", K::Text, "the property 'path' is missing"},
}};

constexpr std::array<Required, 2> kNvrRequired{{
    {"enable", "", K::Boolean, "the property 'enable' is missing"},
    {"time_window", "", K::Count, "the property 'time_window' is missing"},
}};

// The audio and video rows look one level down: a body with "audio": {} is refused for the audio's
// codec, just as one without audio is.
constexpr std::array<Required, 3> kTranscodeRequired{{
    {"enable", "", K::Boolean, "the property 'enable' is missing"},
    {"audio", "codec", K::Text, "the property of the audio's codec is missing"},
    {"video", "codec", K::Text, "the property of the video's codec is missing"},
}};

// The last row applies only when strategy is "Timestamp". It has to stay below the strategy row,
// which has by then refused a body whose strategy is absent or no text.
constexpr std::array<Required, 5> kSnapshotRequired{{
    {"enable", "", K::Boolean, "the property 'enable' is missing"},
    {"path", "", K::Text, "the property of the path is missing"},
    {"max_segment_duration", "", K::Count, "the property of the max_segment_duration is missing"},
    {"strategy", "", K::Text, "the property of the strategy is missing"},
    {"max_storage_minute_time", "", K::Count, "the property of the max_storage_minute_time is missing", "strategy",
     "Timestamp"},
}};

// A value of the wrong type counts as missing: "gop": "true" is a string, not a boolean, so it is
// refused with "the property gop is missing".
bool present(const boost::json::value* v, Kind kind) {
    if (!v) return false;
    switch (kind) {
        case Kind::Boolean: return v->is_bool();
        case Kind::Count: return zeri::core::number_of(*v).has_value();
        case Kind::Text: return v->is_string();
    }
    // A kind the switch does not handle ends here and counts as absent, so rows using it would
    // refuse every body they apply to.
    return false;
}

// Below the configuration server's root: the same route shape under v1/cs/.
std::string target_path(const std::string& app, const Section& s) {
    return fmt::format("v1/cs/apps/{}/{}/setting", net::encode_segment(app), s.word);
}

}  // namespace

// The word goes into both the configuration server's path and the reply texts, so changing it
// changes both.
const Section kInput{"input", "zeri::rs::app::get_input_setting", "zeri::rs::app::save_input_setting",
                     kInputRequired};
const Section kPlayback{"playback", "zeri::rs::app::get_playback_setting", "zeri::rs::app::save_playback_setting",
                        kPlaybackRequired};
const Section kRecord{"record", "zeri::rs::app::get_record_setting", "zeri::rs::app::save_record_setting",
                      kRecordRequired};
const Section kNvr{"nvr", "zeri::rs::app::get_nvr_setting", "zeri::rs::app::save_nvr_setting", kNvrRequired};
const Section kTranscode{"transcode", "zeri::rs::app::get_transcode_setting",
                         "zeri::rs::app::save_transcode_setting", kTranscodeRequired};
const Section kSnapshot{"snapshot", "zeri::rs::app::get_snapshot_setting", "zeri::rs::app::save_snapshot_setting",
                        kSnapshotRequired};

// Returns the refusal text of the first row that fails, or nullopt when the body may be saved.
// Properties that no row names are not looked at.
std::optional<std::string_view> first_missing(const boost::json::value& body, const Section& s) {
    for (const auto& r : s.required) {
        // A conditional row is skipped unless the other key holds exactly the given text; rows
        // without a condition go straight to the check.
        if (!r.only_if_key.empty() && zeri::core::text_at(body, {r.only_if_key}) != r.only_if_text) continue;
        const auto* v = r.member.empty() ? zeri::core::at_path(body, {r.key})
                                         : zeri::core::at_path(body, {r.key, r.member});
        if (!present(v, r.kind)) return r.missing;
    }
    return std::nullopt;
}

net::Task<net::Response> get(net::Request& req, const Section& s) {
    auto app = app_name_param(req);
    if (!app) co_return net::reply_message(404, kSettingAppNotExist);

    auto answer = co_await ask_config_server(*req.context, net::GET, target_path(*app, s), std::nullopt, s.get_target);
    // For the section word nvr this gives "get app nvr setting failed,internal error".
    const auto failed = fmt::format("get app {} setting failed,internal error", s.word);
    const auto not_json = fmt::format("get app {} setting failed", s.word);
    co_return relay_reply(answer, {.kind = relay::Kind::Data,
                                   .texts = {.not_json = not_json, .failed = failed, .not_found = kSettingAppNotExist}});
}

// Checks run in a fixed order: body text, JSON, required properties, application name. A bad body
// sent for an invalid name therefore gets a 400, not the 404.
net::Task<net::Response> save(net::Request& req, const Section& s) {
    auto text = net::text_body(req);
    if (!text) co_return std::move(text.error());
    auto body = json::parse(*text);
    if (!body) co_return net::reply_message(400, "invalid request!");
    if (auto missing = first_missing(*body, s)) co_return net::reply_message(400, *missing);
    auto app = app_name_param(req);
    if (!app) co_return net::reply_message(404, kSettingAppNotExist);

    // Sends the parsed body written out again, not the client's own text, with properties outside
    // the table still in it.
    auto answer =
        co_await ask_config_server(*req.context, net::POST, target_path(*app, s), json::compact(*body), s.save_target);
    const auto saved = fmt::format("save app {} setting success", s.word);
    const auto failed = fmt::format("save app {} setting failed,internal error", s.word);
    co_return relay_reply(answer, {.texts = {.ok = saved, .failed = failed, .not_found = kSettingAppNotExist}});
}

// The handler keeps a reference to the section, so the section has to outlive the route table; the
// constants above do, a temporary would not. The lambda is no coroutine itself: it only starts
// get, whose task does not depend on the lambda object.
net::Handler get_route(const Section& s) {
    return [&s](net::Request& req) { return get(req, s); };
}

// Holds the section by reference under the same lifetime rule as get_route.
net::Handler save_route(const Section& s) {
    return [&s](net::Request& req) { return save(req, s); };
}

}  // namespace zeri::rs::app
