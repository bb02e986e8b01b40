// The one skeleton of the six application settings: a setting is a row of what differs
// (section key, texts, default, secret) plus the key writes its save makes.
#pragma once
#include <boost/json.hpp>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "net/extract.h"
#include "net/http.h"

namespace zeri::cs::app {

// A key of the section, or a member of an object inside it ("hls"/"enable").
struct KeyPath {
    std::string_view key;
    std::string_view member{};
};

struct Write {
    KeyPath path;
    boost::json::value value;
};
using Writes = std::vector<Write>;

struct Setting {
    std::string_view section;      // top-level key of application.json
    std::string_view saved;        // success text of the save
    std::string_view save_failed;  // reply when the document cannot be written
    std::string_view fallback;     // JSON a read answers for an absent or null section
    // The stream-token key: masked on reads, and a save that sends the mask keeps the stored one.
    std::optional<KeyPath> secret{};
    // A document that is JSON null alone is saved as an object holding only the section; without
    // this a root that is no object refuses the save.
    bool null_root_is_empty = false;
};

inline constexpr std::string_view kMask = "******";

inline constexpr Setting kInput{.section = "ingest",
                                .saved = "save input setting success!",
                                .save_failed = "save input setting fail,internal error",
                                .fallback = "null",
                                .secret = KeyPath{"security", "shared_key"}};
inline constexpr Setting kPlayback{.section = "playback",
                                   .saved = "save playback setting!",
                                   .save_failed = "save playback setting fail,internal error",
                                   .fallback = "null",
                                   .secret = KeyPath{"security", "shared_key"},
                                   .null_root_is_empty = true};
inline constexpr Setting kRecord{
    .section = "record",
    .saved = "save record setting!",
    .save_failed = "save record setting fail,internal error",
    .fallback = R"({"enable":false,"fmp4":false,"path":"","max_segment_duration":10000,"max_days":7})"};
inline constexpr Setting kNvr{.section = "nvr",
                              .saved = "save nvr setting!",
                              .save_failed = "save nvr setting fail,internal error",
                              .fallback = R"({"enable":false,"time_window":7200})"};
inline constexpr Setting kTranscode{
    .section = "transcode",
    .saved = "save transcode setting!",
    .save_failed = "save transcode setting fail,internal error",
    .fallback = R"({"enable":false,"audio":{"codec":"aac"},"video":{"codec":"h264"}})",
    .null_root_is_empty = true};
inline constexpr Setting kSnapshot{
    .section = "snapshot",
    .saved = "save snapshot setting!",
    .save_failed = "save snapshot setting fail,internal error",
    .fallback =
        R"({"enable":false,"path":"","strategy":"Timestamp","max_segment_duration":5000,"max_storage_minute_time":30})",
    .null_root_is_empty = true};

// What a read answers for the document: the stored section (secret masked), else the fallback.
// A root that is no object holds no section.
boost::json::value section_for_reply(const boost::json::value& doc, const Setting& s);

// Applies the writes in order, each walked from the document root (missing members appended,
// a null on the way turned into {} in place). A write of the mask to the secret is skipped.
// False when something on the way is neither object nor null; `doc` is then half edited.
bool apply_writes(boost::json::object& doc, const Setting& s, const Writes& writes);

// Decoded application name of the route.
std::string app_name(const net::Request& req);

// Directory test, read, parse; answers the section.
net::Response read(const std::string& app, const Setting& s, std::string_view log_target);

// The writes of one save, from the document as it is under the file lock (whatever its root); an
// unexpected value is the reply to send instead (nothing is written).
using Plan = std::function<std::expected<Writes, net::Response>(const boost::json::value& doc)>;
// Directory test, read, parse, then the edit under the per-file lock, the write of the whole
// document, and the registry reload in the background.
net::Response save(const std::string& app, const Setting& s, std::string_view log_target, const Plan& plan);

// The save route: the body is read before anything else, so a bad body is refused for any name.
// `plan` is called as plan(body), or as plan(body, doc, app) when it needs the document.
template <class Body, class F>
net::Response save_route(const net::Request& req, const Setting& s, std::string_view log_target, F plan) {
    auto body = net::json_body<Body>(req);
    if (!body) return std::move(body.error());
    const auto app = app_name(req);
    return save(app, s, log_target, [&](const boost::json::value& doc) -> std::expected<Writes, net::Response> {
        if constexpr (std::is_invocable_v<F, const Body&>)
            return plan(*body);
        else
            return plan(*body, doc, std::string_view(app));
    });
}

}  // namespace zeri::cs::app
