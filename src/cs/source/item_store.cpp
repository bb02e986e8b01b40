/*
 * Implements the item files behind the source and forward routes: names are checked and turned
 * into paths, the application is verified and locked, and documents are listed, read, created,
 * changed or removed. Failures come back as a Fault that the handlers map to replies. The
 * functions that change an item file hold that file's mutex across their test and their write,
 * while scan and read take no lock.
 */
#include "cs/source/item_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "util/fd.h"
#include "common/app_conf.h"
#include "cs/app/common.h"
#include "logger/log.h"
#include "net/url.h"
#include "util/names.h"
#include "util/utf8.h"

ZLOG_FILE_TARGET()

namespace fs = std::filesystem;

namespace zeri::cs::source {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

Failure failure(Fault fault, std::string error = {}) { return {fault, std::move(error)}; }

}  // namespace

std::string name_param(const net::Request& req, std::string_view key) {
    // Decoding comes before the name check, so the check sees the characters that would reach the
    // path: "a%2Fb" is judged as "a/b".
    return net::percent_decode(req.param(key));
}

std::optional<fs::path> dir_path(std::string_view app, const Kind& kind) {
    if (!util::is_valid_name(app)) return std::nullopt;
    return zeri::common::conf_dir() / std::string(app) / std::string(kind.dir);
}

std::optional<fs::path> file_path(std::string_view app, const Kind& kind, std::string_view name) {
    auto dir = dir_path(app, kind);
    if (!dir || !util::is_valid_name(name)) return std::nullopt;
    return *dir / fmt::format("{}{}", name, kind.ext);
}

// Nothing is validated here, so a log line can also show a name that file_path refused.
std::string path_text(std::string_view app, const Kind& kind, std::string_view name) {
    return fmt::format("{}/{}/{}/{}{}", zeri::common::conf_dir().string(), app, kind.dir, name, kind.ext);
}

std::optional<net::Response> require_app(std::string_view app, std::string_view log_target, const MissingApp& texts) {
    if (cs::app::app_exists(app)) return std::nullopt;
    ZLOG_AT(logger::Level::WARN, log_target, "{}{}{}", texts.warning_prefix, app, texts.warning_suffix);
    return net::reply_message(404, texts.reply);
}

std::expected<std::unique_lock<std::mutex>, net::Response> hold_app(std::string_view app, std::string_view log_target,
                                                                    const MissingApp& texts) {
    if (auto missing = require_app(app, log_target, texts)) return std::unexpected(std::move(*missing));
    // This mutex is the outer lock: handlers take it here first, and the file's mutex later inside
    // create, update or remove_item. Taking them the other way round could deadlock.
    std::unique_lock lock(cs::app::app_mutex(app));
    if (auto missing = require_app(app, log_target, texts)) return std::unexpected(std::move(*missing));
    // The lock is moved out still held, so the mutex stays locked for as long as the caller keeps
    // the result.
    return lock;
}

std::expected<void, std::string> ensure_dir(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return {};
    if (::mkdir(dir.c_str(), 0777) == 0) return {};
    // errno is saved at once, because the is_directory call below makes a system call that may
    // overwrite it.
    const int err = errno;
    // another request may have made it a moment ago
    if (err == EEXIST && fs::is_directory(dir, ec)) return {};
    // A plain file at the path also ends here, with EEXIST, since only a directory is accepted.
    return std::unexpected(errno_text(err));
}

std::vector<Item> scan(std::string_view app, const Kind& kind) {
    std::vector<Item> out;
    auto dir = dir_path(app, kind);
    if (!dir) return out;
    std::error_code ec;
    fs::directory_iterator it(*dir, ec), end;
    if (ec) return out;
    for (; it != end; it.increment(ec)) {
        // A failed step ends the listing, but the items gathered so far are still returned.
        if (ec) break;
        const std::string file = it->path().filename().string();
        if (!file.ends_with(kind.ext) || !util::is_valid_utf8(file)) continue;
        std::error_code sec;
        if (!fs::is_regular_file(it->path(), sec)) continue;  // follows links
        auto doc = read(it->path());
        if (!doc) continue;
        // "cam1.stream" has 11 bytes and ".stream" has 7, so the first 4 give the name "cam1".
        out.push_back({file.substr(0, file.size() - kind.ext.size()), std::move(*doc)});
    }
    return out;
}

bool item_exists(const fs::path& file) {
    struct stat st {};
    // Any stat failure counts as absent, not just a missing file. A dangling link is therefore
    // absent here, although create treats its name as taken.
    return ::stat(file.c_str(), &st) == 0;
}

std::expected<boost::json::value, Failure> read(const fs::path& file) {
    auto doc = json::read_document(file);
    if (!doc) {
        auto& e = doc.error();
        return std::unexpected(
            failure(e.stage == json::DocumentError::Unreadable ? Fault::Unreadable : Fault::NotJson, std::move(e.text)));
    }
    return std::move(*doc);
}

std::expected<void, Failure> create(const fs::path& file, std::string_view bytes) {
    // Held from the claim to the final write, so no other writer of this file acts on the empty
    // file in between.
    std::lock_guard lk(json::file_mutex(file));
    // O_EXCL claims the name (a link of that name counts as taken); the content then lands by rename
    if (const util::Fd claim(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666)); !claim) {
        const int err = errno;
        if (err == EEXIST) return std::unexpected(failure(Fault::Exists));
        return std::unexpected(failure(Fault::WriteFailed, errno_text(err)));
    }
    // The claim left an empty file behind. If the write fails it is unlinked, otherwise a retry
    // would be told Exists for a source that was never stored.
    if (auto w = json::write_file_atomic(file, bytes); !w) {
        ::unlink(file.c_str());
        return std::unexpected(failure(Fault::WriteFailed, std::move(w.error())));
    }
    return {};
}

std::expected<void, Failure> replace(const fs::path& file, std::string_view bytes) {
    // The test and the write share the mutex, so remove_item cannot run between them and have the
    // write bring a deleted file back.
    std::lock_guard lk(json::file_mutex(file));
    if (!item_exists(file)) return std::unexpected(failure(Fault::NotFound));
    if (auto w = json::write_file_atomic(file, bytes); !w)
        return std::unexpected(failure(Fault::WriteFailed, std::move(w.error())));
    return {};
}

std::expected<boost::json::value, Failure> update(const fs::path& file, const Edit& edit) {
    // Reading, editing and writing happen under one hold of the mutex; otherwise two edits could
    // read the same content and the later write would lose the earlier change.
    std::lock_guard lk(json::file_mutex(file));
    if (!item_exists(file)) return std::unexpected(failure(Fault::NotFound));
    auto doc = read(file);
    if (!doc) return std::unexpected(std::move(doc.error()));
    auto edited = edit(std::move(*doc));
    // A refused edit returns before the write, so the stored file keeps its content.
    if (!edited) return std::unexpected(failure(Fault::NotJson, std::move(edited.error())));
    if (auto w = json::write_file_atomic(file, json::pretty(*edited)); !w)
        return std::unexpected(failure(Fault::WriteFailed, std::move(w.error())));
    return std::move(*edited);
}

std::expected<void, Failure> remove_item(const fs::path& file) {
    std::lock_guard lk(json::file_mutex(file));
    if (!item_exists(file)) return std::unexpected(failure(Fault::NotFound));
    if (::unlink(file.c_str()) != 0) return std::unexpected(failure(Fault::WriteFailed, errno_text(errno)));
    return {};
}

std::optional<net::Response> refuse_non_text_name(const boost::json::value& body, std::string_view key) {
    const auto* obj = body.if_object();
    if (!obj) return std::nullopt;  // the record reader refuses it
    auto it = obj->find(key);
    // An absent key passes as well, and reading the record decides whether it was required.
    if (it == obj->end() || it->value().is_string()) return std::nullopt;
    return net::reply_message(400, "invalid request!");
}

std::string keyed_error(const boost::json::value& body, const std::string& error,
                        const std::function<std::optional<std::string>(const boost::json::value&)>& probe) {
    // only a refused value has a key to name; a missing field already names its own
    const auto* obj = body.if_object();
    if (!obj || !error.starts_with("invalid ")) return error;
    // Each member is tried alone in a one-member object, and the first to reproduce the exact
    // error is named. If only {"port":"x"} gives "invalid value", the result is "port: invalid
    // value".
    for (const auto& kv : *obj) {
        boost::json::object one;
        one.emplace(kv.key(), kv.value());
        if (auto e = probe(one); e && *e == error) return fmt::format("{}: {}", std::string_view(kv.key()), error);
    }
    // No single member reproduced the error, so it is returned without a key.
    return error;
}

}  // namespace zeri::cs::source
