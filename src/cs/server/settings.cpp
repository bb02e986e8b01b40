/*
 * Runs the table-driven reads and saves of the JSON files below conf/. A read checks the file's
 * status, parses it and answers what the setting's `answer` function picks. A save validates the
 * body first, then takes the file's lock and, under it, loads the document, applies the rows and
 * writes the result back. Failures turn into replies here, with their log lines under the
 * setting's own target. The handlers hold references to their settings, which must outlive them.
 */
#include "cs/server/settings.h"

#include <mutex>

#include "core/json.h"
#include "core/values.h"
#include "cs/server/document.h"
#include "logger/log.h"
#include "net/extract.h"

namespace fs = std::filesystem;

namespace zeri::cs::server {

namespace {

bool fits(const Row& row, const boost::json::value& v) {
    switch (row.kind) {
        case Kind::Bool: return v.is_bool();
        // The mask itself does not fit a secret row, so apply_rows skips it and the stored secret
        // survives. For a row without the flag, `******` is ordinary text and is saved.
        case Kind::Text: return v.is_string() && !(row.secret && v.get_string() == kMaskedSecret);
        case Kind::Integer: return core::number_of(v).has_value();
        case Kind::Array: return v.is_array();
    }
    // Reached just for a value outside the enum; every listed kind returns above.
    return false;
}

std::string join(std::initializer_list<std::string_view> path) {
    std::string out;
    for (auto part : path) {
        if (!out.empty()) out += '.';
        out += part;
    }
    return out;
}

}  // namespace

std::string row_name(const Row& row) { return join(row.body); }

const Row* out_of_range_row(const boost::json::value& body, std::span<const Row> rows) {
    for (const Row& row : rows) {
        // Rows without a limit are left to fits(), so this check never refuses them.
        if (row.kind != Kind::Integer || row.limit == kNoLimit) continue;
        const auto* v = core::at_path(body, row.body);
        if (!v) continue;
        // The sign is tested on its own because the limit is unsigned. With a limit of 65535, -1
        // is refused here and 70000 by the comparison below, while 0 and 65535 pass.
        const bool negative = v->is_int64() && v->get_int64() < 0;
        const auto n = core::number_of(*v);
        if (negative || (n && *n > row.limit)) return &row;
    }
    return nullptr;
}

const Row* apply_rows(boost::json::value& doc, const boost::json::value& body, std::span<const Row> rows) {
    for (const Row& row : rows) {
        const auto* v = core::at_path(body, row.body);
        // A missing value or one of the wrong kind leaves the stored one alone, which is what lets
        // a body carry just some of the settings.
        if (!v || !fits(row, *v)) continue;
        if (doc.is_null()) doc = boost::json::object();
        if (!doc.is_object() || !json::set_path(doc.as_object(), row.file, *v)) return &row;
    }
    return nullptr;
}

boost::json::value section_of(const boost::json::value& doc, std::string_view key) {
    const auto* v = core::at_path(doc, {key});
    // Returns a copy, so callers can change it without touching the document.
    return v ? *v : boost::json::value();
}

void mask_secret(boost::json::value& v, std::initializer_list<std::string_view> path) {
    // The cast is sound because `v` itself is not const; at_path merely hands back a const pointer
    // into it.
    auto* secret = const_cast<boost::json::value*>(core::at_path(v, path));
    if (secret && secret->is_string() && !secret->get_string().empty()) *secret = kMaskedSecret;
}

net::Response read_settings(const SettingRead& read) {
    const auto path = conf_file(read.file);
    // The status is checked before reading so that a missing file gets its own reply and log
    // level, apart from a read or parse failure.
    if (auto ec = status_error(path)) {
        if (!read.missing_warning.empty())
            ZLOG_AT(logger::Level::WARN, read.log_target, "{}", read.missing_warning);
        else
            ZLOG_AT(logger::Level::ERROR, read.log_target, "{}", ec.message());
        return net::reply_message(500, read.missing_reply);
    }
    auto doc = json::read_document(path);
    if (!doc) {
        const auto& e = doc.error();
        if (e.stage == json::DocumentError::NotJson)
            ZLOG_AT(logger::Level::ERROR, read.log_target, "{}{}", read.parse_failed_log, e.text);
        else if (!read.read_failed_log.empty())
            ZLOG_AT(logger::Level::ERROR, read.log_target, "{}{}", read.read_failed_log, e.text);
        return net::reply_message(500, "internal error");
    }
    return net::reply_data(read.answer(*doc));
}

namespace {

// The document a save starts from.
struct Stored {
    boost::json::value doc;
    bool replacing = false;    // the file is being replaced, not edited
    bool keep_backup = false;  // its unparsable text goes to <file>.bak first
};

// Decides what a save edits, or which reply ends it. Refuse turns each failure into a 500; Create
// turns it into an empty object marked as a replacement.
std::expected<Stored, net::Response> load_for_save(const fs::path& path, const SettingSave& save) {
    const bool create = save.when_missing == WhenMissing::Create;
    if (!create) {
        if (auto ec = status_error(path)) {
            ZLOG_AT(logger::Level::ERROR, save.log_target, "{}", ec.message());
            return std::unexpected(net::reply_message(500, save.missing_reply));
        }
    }
    auto doc = json::read_document(path);
    if (doc) return Stored{std::move(*doc)};
    const auto& e = doc.error();
    if (e.stage == json::DocumentError::Unreadable) {
        // No backup is asked for, as there is no text that could be read and copied.
        if (create) return Stored{boost::json::object(), true, false};
        ZLOG_AT(logger::Level::ERROR, save.log_target, "{}{}", save.read_failed_log, e.text);
        return std::unexpected(net::reply_message(500, "internal error"));
    }
    if (create) {
        if (!save.parse_failed_log.empty())
            ZLOG_AT(logger::Level::WARN, save.log_target, "{}{}", save.parse_failed_log, e.text);
        return Stored{boost::json::object(), true, true};
    }
    ZLOG_AT(logger::Level::ERROR, save.log_target, "{}{}", save.parse_failed_log, e.text);
    return std::unexpected(net::reply_message(500, "internal error"));
}

}  // namespace

net::Response save_settings(const net::Request& req, const SettingSave& save) {
    auto text = net::text_body(req);
    if (!text) return std::move(text.error());
    auto body = json::parse(*text);
    if (!body) return net::reply_message(500, "invalid reuqest");
    // only an object can carry settings; anything else would be a silent no-op "success"
    if (!body->is_object()) return net::reply_message(400, "invalid reuqest");
    // Checked before the lock and before any edit, so a body with one bad port changes nothing at
    // all, not even its valid rows.
    if (const Row* bad = out_of_range_row(*body, save.rows))
        return net::reply_message(400, fmt::format("the property '{}' is out of range", row_name(*bad)));

    const auto path = conf_file(save.file);
    // Held until the function returns, over load, edit and write. Without it, two saves could
    // start from the same text and the later write would undo the earlier one.
    std::lock_guard lock(json::file_mutex(path));
    auto stored = load_for_save(path, save);
    if (!stored) return std::move(stored.error());

    // The document may be half edited at this point; returning before the write leaves the file as
    // it was.
    if (const Row* blocked = apply_rows(stored->doc, *body, save.rows)) {
        ZLOG_AT(logger::Level::ERROR, save.log_target, "can not save {} : {} holds a value that is not an object on its way",
                join(blocked->file), path.string());
        return net::reply_message(500, "internal error");
    }

    const auto& failed = stored->replacing && !save.replace_failed.empty() ? save.replace_failed : save.write_failed;
    if (stored->keep_backup) {
        std::error_code ec;
        // The backup comes before the write, and a failed copy ends the save, so the old text is
        // not lost. An earlier .bak is overwritten.
        fs::copy_file(path, fs::path(path.string() + ".bak"), fs::copy_options::overwrite_existing, ec);
        if (ec) {
            ZLOG_AT(logger::Level::ERROR, save.log_target, "{}", ec.message());
            return net::reply_message(500, failed);
        }
    }
    if (auto w = json::write_file_atomic(path, json::pretty(stored->doc)); !w) {
        ZLOG_AT(logger::Level::ERROR, save.log_target, "{}", w.error());
        return net::reply_message(500, failed);
    }
    return net::reply_message(200, save.saved);
}

namespace {
// Coroutines of their own, so the work runs when the reply is awaited, as in any handler.
net::Task<net::Response> answer_read(const SettingRead& read) { co_return read_settings(read); }
// Both parameters are references kept in the coroutine frame, so the request and the setting must
// live until the task has finished.
net::Task<net::Response> answer_save(const net::Request& req, const SettingSave& save) {
    co_return save_settings(req, save);
}
}  // namespace

net::Handler read_route(const SettingRead& read) {
    // The lambda is not a coroutine itself: the task refers to the setting and not to the closure,
    // so it does not depend on the handler object staying alive.
    return [&read](net::Request&) { return answer_read(read); };
}

net::Handler save_route(const SettingSave& save) {
    return [&save](net::Request& req) { return answer_save(req, save); };
}

}  // namespace zeri::cs::server
