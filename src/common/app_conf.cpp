/*
 * Reads application documents and their source and forward item files from conf/ and files them in
 * the live or the VOD registry. register_app does the filing, and reload_app_conf reaches it after
 * reading a single application again. Edits scheduled from several threads go through one queue
 * per application name: the first task of an idle name spawns a drainer, and later ones line up
 * behind it. The queue mutex is released while a task runs, so a task may itself schedule more.
 */
#include "common/app_conf.h"

#include <system_error>

#include "common/registry.h"
#include "core/json.h"
#include "logger/log.h"
#include "util/names.h"
#include "util/utf8.h"

ZLOG_TARGET("zeri::common")

namespace fs = std::filesystem;

namespace zeri::common {

fs::path conf_dir() { return "conf"; }

bool is_pulled_source_type(std::string_view t) {
    return t == "HLS_PULL" || t == "RTMP_PULL" || t == "RTSP_PULL" || t == "SRT_LISTENER" || t == "MPEGTS_OVER_UDP";
}

namespace {

// The error_code overload does not throw on a file system error; such a path counts as no
// directory.
bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// Documents of one kind of item file (".stream" or ".target") of an application.
std::vector<boost::json::object> list_items(std::string_view app_name, const char* sub, std::string_view ext,
                                            const char* name_key) {
    std::vector<boost::json::object> out;
    // The name becomes part of a path below, so it is checked before anything is joined.
    if (!util::is_valid_name(app_name)) return out;
    fs::path dir = conf_dir() / std::string(app_name) / sub;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) return out;
    // Stepped by hand because the ++ of a range-for throws on an error; here a failed step ends
    // the scan with the items found so far.
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::string file = it->path().filename().string();
        // The file name ends up as a JSON string, hence the UTF-8 test.
        if (file.size() < ext.size() || !file.ends_with(ext) || !util::is_valid_utf8(file)) continue;
        std::error_code sec;
        if (!fs::is_regular_file(it->path(), sec)) continue;
        auto v = json::read_document(it->path());
        if (!v || !v->is_object()) continue;
        auto& obj = v->as_object();
        // "cam1.stream" less the 7 characters of ".stream" gives "cam1". The file name wins over a
        // name written inside the document.
        obj[name_key] = file.substr(0, file.size() - ext.size());
        out.push_back(std::move(obj));
    }
    return out;
}

}  // namespace

std::vector<boost::json::object> get_source_list(std::string_view app_name) {
    return list_items(app_name, "source", ".stream", "source_name");
}

std::vector<boost::json::object> get_forward_list(std::string_view app_name) {
    return list_items(app_name, "forward", ".target", "forward_name");
}

std::vector<boost::json::object> get_app_list() {
    std::vector<boost::json::object> out;
    std::error_code ec;
    fs::directory_iterator it(conf_dir(), ec), end;
    if (ec) return out;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        if (!util::is_valid_name(name) || json::temp_name_owner(name) || !is_dir(it->path())) continue;
        std::error_code fec;
        // symlink_status does not follow links, so a dangling application.json link counts as
        // present: it gets past this warning and is left out when the read fails.
        if (fs::symlink_status(it->path() / "application.json", fec).type() == fs::file_type::not_found) {
            // no application at all: what a killed run may leave; a creation of the name replaces it
            ZLOG_WARN("the application directory has no application.json, skip it : {}", it->path().string());
            continue;
        }
        auto v = json::read_document(it->path() / "application.json");
        if (!v || !v->is_object()) continue;
        auto& obj = v->as_object();
        // The directory name replaces a "name" the document may carry.
        obj["name"] = name;
        out.push_back(std::move(obj));
    }
    return out;
}

// A missing or non-string "app_type" means live; a string other than "vod" and "live" gives Other,
// which register_app puts in neither registry.
AppKind app_kind(const boost::json::object& doc) {
    auto it = doc.find("app_type");
    if (it == doc.end() || !it->value().is_string()) return AppKind::Live;
    const auto& t = it->value().get_string();
    if (t == "vod") return AppKind::Vod;
    if (t == "live") return AppKind::Live;
    return AppKind::Other;
}

AppKind register_app(boost::json::object doc) {
    auto name_it = doc.find("name");
    if (name_it == doc.end() || !name_it->value().is_string()) return AppKind::Other;
    // A copy, since `doc` is moved into the registry together with it.
    std::string name(name_it->value().get_string());
    AppKind kind = app_kind(doc);
    if (kind == AppKind::Vod) {
        VOD_APP_CONF_LIST().insert(name, std::move(doc));
    } else if (kind == AppKind::Live) {
        // read the item files before taking the lock
        auto st = doc.find("source_type");
        // Other live applications get no "sources" from here, and update_source_for_app warns
        // about an entry without that array.
        if (st != doc.end() && st->value().is_string() && is_pulled_source_type(st->value().get_string())) {
            boost::json::array sources;
            for (auto& s : get_source_list(name)) sources.emplace_back(std::move(s));
            doc["sources"] = std::move(sources);
        }
        boost::json::array forwards;
        for (auto& f : get_forward_list(name)) forwards.emplace_back(std::move(f));
        // Set even when there are no forward files, so a registered live entry has an array here.
        doc["forwards"] = std::move(forwards);
        APP_CONF_LIST().insert(name, std::move(doc));
    }
    return kind;
}

// Each failed check returns before register_app, so an unreadable or half-written document leaves
// the current entry in place.
void reload_app_conf(std::string_view app_name) {
    if (!util::is_valid_name(app_name)) return;
    fs::path dir = conf_dir() / std::string(app_name);
    if (!is_dir(dir)) return;
    auto v = json::read_document(dir / "application.json");
    if (!v || !v->is_object()) return;
    auto& obj = v->as_object();
    obj["name"] = std::string(app_name);
    register_app(std::move(obj));
}

void update_source_for_app(std::string_view app_name, std::string_view source_name, boost::json::object source) {
    // Carries the finding out of the edit callback, which runs under the registry's lock.
    bool missing_sources = false;
    APP_CONF_LIST().edit(std::string(app_name), [&](boost::json::object& doc) {
        auto it = doc.find("sources");
        if (it == doc.end() || !it->value().is_array()) {
            missing_sources = true;
            return;
        }
        for (auto& el : it->value().get_array()) {
            if (!el.is_object()) continue;
            auto sn = el.get_object().find("source_name");
            if (sn != el.get_object().end() && sn->value().is_string() && sn->value().get_string() == source_name) {
                // `source` is moved from here, so the search has to stop at the first match.
                el = std::move(source);
                return;
            }
        }
    });
    // logged after the lock is released
    if (missing_sources) ZLOG_WARN("Can not find property 'sources' in the app config : {}", app_name);
}

}  // namespace zeri::common

#include <deque>
#include <mutex>
#include <unordered_map>

#include <boost/asio/io_context.hpp>

#include "core/runtime.h"

namespace zeri::common {

// The name alone does not tell the kind, so both registries are asked.
void remove_app_conf(std::string_view app_name) {
    APP_CONF_LIST().remove(std::string(app_name));
    VOD_APP_CONF_LIST().remove(std::string(app_name));
}

namespace {

// `mu` guards the map and the deques in it. A key that is present, even with an empty deque, means
// a drainer is already on its way or running.
struct UpdateQueues {
    std::mutex mu;
    std::unordered_map<std::string, std::deque<std::function<void()>>> pending;  // an entry exists while a drainer runs
};

UpdateQueues& update_queues() {
    static UpdateQueues q;
    return q;
}

// Drains one application's queue; the lock is never held while an update runs.
void drain(const std::string& app) {
    auto& q = update_queues();
    while (true) {
        std::function<void()> op;
        {
            std::lock_guard lk(q.mu);
            auto it = q.pending.find(app);
            // The emptiness test and the erase share one lock hold with each other, and pushes
            // take the same lock. A task is thus either seen here or finds the key gone and starts
            // a new drainer; with the lock dropped in between, it could be lost.
            if (it == q.pending.end() || it->second.empty()) {
                if (it != q.pending.end()) q.pending.erase(it);
                return;
            }
            // The entry stays while `op` runs, so a task scheduled meanwhile queues behind it
            // instead of starting a second drainer beside this one.
            op = std::move(it->second.front());
            it->second.pop_front();
        }
        // An exception leaving the loop would keep the key without a drainer, and later tasks of
        // this application would never run.
        try {
            op();
        } catch (...) {
            core::report_panic(std::current_exception());
        }
    }
}

}  // namespace

void schedule_registry_update(std::string app_name, RegistryOp op) {
    // Copied first: in one call, moving app_name and capturing it have no fixed order.
    std::string name = app_name;
    schedule_registry_task(std::move(app_name), [name = std::move(name), op] {
        if (op == RegistryOp::Reload) reload_app_conf(name);
        else remove_app_conf(name);
    });
}

void schedule_registry_task(std::string app_name, std::function<void()> task) {
    schedule_registry_task(runtime::main_context().get_executor(), std::move(app_name), std::move(task));
}

void schedule_registry_task(const boost::asio::any_io_executor& ex, std::string app_name, std::function<void()> task) {
    auto& q = update_queues();
    bool start = false;
    {
        std::lock_guard lk(q.mu);
        // For three quick tasks of one name, the first inserts the key and spawns; the other two
        // find it and are just appended.
        auto [it, inserted] = q.pending.try_emplace(app_name);
        it->second.push_back(std::move(task));
        start = inserted;
    }
    if (!start) return;  // the running drainer takes it, in order
    runtime::spawn(ex, [app = std::move(app_name)]() -> runtime::Task<void> {
        // A plain call that does not suspend, so it occupies its thread until the queue is empty.
        drain(app);
        co_return;
    });
}

}  // namespace zeri::common
