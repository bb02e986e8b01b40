/*
 * Creates an application by building its directory under a temporary name and renaming it into
 * place. The request is checked first, then the template is read, stamped with a creation time and
 * written to the staged directory. Only the last check of the name and the rename run under the
 * application's mutex, so slow file work happens outside it. Failures after staging remove the
 * staged directory, and a registry reload is scheduled only after success.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/app_conf.h"
#include "core/date.h"
#include "core/json.h"
#include "cs/app/common.h"
#include "cs/app/records.h"
#include "logger/log.h"
#include "net/extract.h"
#include "util/names.h"
#include "util/printable.h"
#include "util/text.h"

ZLOG_FILE_TARGET()

namespace fs = std::filesystem;

namespace zeri::cs::app {

namespace {

struct TemplateRow {
    std::string_view word;  // the request's source type, upper-cased
    std::string_view file;  // below conf/
};

constexpr std::string_view kVodTemplate = "Application_VOD.json";

// The words must be upper case, since template_for raises the request's text before comparing;
// "hls" therefore finds the HLS row. The array size has to follow the number of rows.
constexpr std::array<TemplateRow, 12> kTemplates{{
    {"HLS", "Application_HLS.json"},
    {"EDGE", "Application_EDGE.json"},
    {"FILE", kVodTemplate},
    {"WEBRTC", "Application_WEBRTC.json"},
    {"GB28181", "Application_GB28181.json"},
    {"RTMP_PUSH", "Application_RTMP_PUSH.json"},
    {"RTMP_PULL", "Application_RTMP_PULL.json"},
    {"RTSP_PUSH", "Application_RTSP_PUSH.json"},
    {"RTSP_PULL", "Application_RTSP_PULL.json"},
    {"RTP_OVER_UDP", "Application_RTP_OVER_UDP.json"},
    {"SRT_LISTENER", "Application_SRT_LISTENER.json"},
    {"MPEGTS_OVER_UDP", "Application_MPEGTS_OVER_UDP.json"},
}};

std::optional<std::string_view> template_for(std::string_view source_type) {
    auto word = util::to_upper(source_type);
    for (const auto& row : kTemplates)
        if (row.word == word) return row.file;
    // No match makes add_app answer 400.
    return std::nullopt;
}

// The template as a document that can take `created`: an object, or null standing for {}.
std::optional<boost::json::object> as_document(boost::json::value v) {
    // A null template counts as an empty document, so the application starts with just its
    // creation time.
    if (v.is_null()) return boost::json::object{};
    if (auto* obj = v.if_object()) return std::move(*obj);
    return std::nullopt;
}

// What stands at conf/<name>.
enum class Place {
    Free,
    Taken,     // an application, or a file of conf/ (server.json, a template, ...)
    Leftover,  // a directory without application.json, left by a killed run: a creation replaces it
};

Place place_of(const std::string& name) {
    const fs::path dir = app_dir(name);
    struct stat st {};
    // lstat does not follow links, so even a dangling symbolic link occupies the name. An error
    // other than "no such entry" also counts as taken, which keeps a creation from touching
    // something it could not inspect.
    if (::lstat(dir.c_str(), &st) != 0) return errno == ENOENT ? Place::Free : Place::Taken;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return Place::Taken;
    // Only a definite ENOENT for the document makes the directory a leftover; a permission error,
    // for example, leaves it alone.
    return ::lstat(app_document_path(name).c_str(), &st) == 0 || errno != ENOENT ? Place::Taken
                                                                                         : Place::Leftover;
}

void remove_quietly(const fs::path& path) {
    // The error code overload keeps a failed cleanup from throwing and replacing the reply already
    // chosen.
    std::error_code ec;
    fs::remove_all(path, ec);
}

// The directory takes its name only once it holds the whole document, so no reader, no restart
// and no kill ever meets an application without one.
std::error_code move_into_place(const fs::path& staged, const fs::path& dir) {
    // RENAME_NOREPLACE makes the check and the move one step: an existing target gives EEXIST
    // instead of being replaced.
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, dir.c_str(), RENAME_NOREPLACE) == 0) return {};
    // Other errors are real results and go to the caller; only an unsupported flag leads to the
    // plain rename.
    if (errno != EINVAL && errno != ENOSYS) return {errno, std::generic_category()};
    // a file system without the flag: the caller holds the lock and has checked the name is free
    if (::rename(staged.c_str(), dir.c_str()) == 0) return {};
    return {errno, std::generic_category()};
}

}  // namespace

net::Task<net::Response> add_app(net::Request& req) {
    auto body = net::json_body<LiveApp>(req);
    if (!body) co_return std::move(body.error());
    const std::string& name = body->app_name;

    // the temporary names of our own writers are no names for applications: start-up removes them
    if (!util::is_valid_name(name) || json::temp_name_owner(name)) {
        // The name has failed its check here, so it is logged through printable.
        ZLOG_WARN("prepare to add a new application : {} ,but the name is invalid", util::printable(name));
        co_return net::reply_message(400, "invalid request!");
    }
    // Shared by the three places where a name can turn out to be in use, so they log and answer
    // alike.
    const auto exists = [&] {
        ZLOG_WARN("prepare to add a new application : {} , But there has an application with the same name!", name);
        return net::reply_message(409, "Application is already exist!");
    };
    // An early answer without the lock, before any file work. It can be outdated by the time of
    // the move, so place_of is asked again under the mutex.
    if (place_of(name) == Place::Taken) co_return exists();
    auto file = template_for(body->source_type);
    if (!file) {
        ZLOG_WARN("prepare to add a new application : {},but meet the invalid source type : {}", name,
                  body->source_type);
        co_return net::reply_message(400, "invalid source type : " + body->source_type);
    }
    // The source type must be valid even when this overrides its template: "hls" with "vod" uses
    // Application_VOD.json, while "hls" with "live" or no app type keeps Application_HLS.json.
    if (const auto& app_type = body->app_type) {
        if (*app_type == "vod") {
            file = kVodTemplate;
        } else if (*app_type != "live") {
            ZLOG_WARN("prepare to add a new application : {},but meet the invalid app type : {}", name, *app_type);
            co_return net::reply_message(400, "invalid app type : " + *app_type);
        }
    }

    fs::path template_path = zeri::common::conf_dir() / std::string(*file);
    auto tmpl = json::read_document(template_path);
    if (!tmpl && tmpl.error().stage == json::DocumentError::Unreadable) {
        ZLOG_WARN("prepare to add a new application : {},but can not find the app template file : {}", name,
                  template_path.string());
        co_return net::reply_message(500, "internal error,can not find the file");
    }
    if (!tmpl) co_return net::reply_message(500, "internal error");
    // checked before the directory exists, so there is nothing to undo
    auto doc = as_document(std::move(*tmpl));
    if (!doc) {
        ZLOG_ERROR("the app template file is not an object : {}", template_path.string());
        co_return net::reply_message(500, "add application fail,internal error");
    }

    const fs::path dir = app_dir(name);
    // The staging path is beside the target because rename cannot cross file systems.
    const fs::path staged = json::temp_path_beside(dir);
    // From here on each failing exit has to remove the staged directory.
    if (::mkdir(staged.c_str(), 0777) != 0) {
        ZLOG_ERROR("{}", std::generic_category().message(errno));
        co_return net::reply_message(500, "add application fail,internal error");
    }
    (*doc)["created"] = zeri::core::created_stamp(std::time(nullptr));
    if (auto written = json::write_file_atomic(staged / "application.json", json::pretty(*doc)); !written) {
        ZLOG_ERROR("{}", written.error());
        remove_quietly(staged);
        co_return net::reply_message(500, "add application fail,internal error");
    }

    {
        // Held from the second check through the rename, so creations of the same name that use
        // this mutex take turns.
        std::lock_guard lk(app_mutex(name));
        switch (place_of(name)) {
            case Place::Taken:  // a creation of the same name came first
                remove_quietly(staged);
                co_return exists();
            case Place::Leftover: {
                ZLOG_WARN("replace the application directory without application.json : {}", dir.string());
                const fs::path aside = json::temp_path_beside(dir);
                // The leftover is moved away first because the no-replace rename would refuse an
                // existing target. Renaming frees the name in one step, whereas deleting in place
                // could stop halfway.
                if (::rename(dir.c_str(), aside.c_str()) != 0) {
                    ZLOG_ERROR("{}", std::generic_category().message(errno));
                    remove_quietly(staged);
                    co_return net::reply_message(500, "add application fail,internal error");
                }
                remove_quietly(aside);
                break;
            }
            case Place::Free:
                break;
        }
        if (auto ec = move_into_place(staged, dir)) {
            remove_quietly(staged);
            // Something can still take the name without holding the mutex. The plain rename may
            // report a non-empty directory where the other reports an existing file; both mean a
            // conflict and give 409.
            if (ec == std::errc::file_exists || ec == std::errc::directory_not_empty) co_return exists();
            ZLOG_ERROR("{}", ec.message());
            co_return net::reply_message(500, "add application fail,internal error");
        }
    }
    ZLOG_INFO("create conf dir for application success : {}", dir.string());

    // Scheduled after the mutex is released and the complete directory is in place.
    zeri::common::schedule_registry_update(name, zeri::common::RegistryOp::Reload);
    co_return net::reply_message(200, "add new app success!");
}

}  // namespace zeri::cs::app
