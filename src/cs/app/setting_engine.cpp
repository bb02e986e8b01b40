/*
 * Reads and saves one section of an application's JSON document, with a Setting row supplying what
 * differs between sections. A read answers the section with its secret masked. A save loads the
 * document under a lock, asks the plan for writes, applies them in memory, writes the whole file
 * and then schedules a registry reload. The mask links the two: a client can send back what it
 * read without replacing the stored secret.
 */
#include "cs/app/setting_engine.h"

#include "common/app_conf.h"
#include "core/json.h"
#include "cs/app/common.h"
#include "logger/log.h"
#include "net/url.h"

namespace zeri::cs::app {

namespace {

boost::json::value* member_at(boost::json::value& v, std::string_view key) {
    auto* obj = v.if_object();
    if (!obj) return nullptr;
    auto it = obj->find(key);
    return it == obj->end() ? nullptr : &it->value();
}

bool is_secret(const Setting& s, const KeyPath& p) {
    return s.secret && s.secret->key == p.key && s.secret->member == p.member;
}

}  // namespace

boost::json::value section_for_reply(const boost::json::value& doc, const Setting& s) {
    const auto* obj = doc.if_object();
    const auto* stored = obj ? obj->if_contains(s.section) : nullptr;
    // The parse result is dereferenced unchecked, so each fallback has to be valid JSON. The text
    // "null" is valid and answers JSON null.
    if (!stored || stored->is_null()) return *json::parse(s.fallback);
    // A copy, so the mask goes into the reply and not into the caller's document.
    boost::json::value section = *stored;
    if (s.secret) {
        // With the path security/shared_key, the holder is the `security` object and the key its
        // shared_key; a path without a member is looked up in the section itself. If either is
        // missing there is nothing to mask.
        auto* holder = s.secret->member.empty() ? &section : member_at(section, s.secret->key);
        auto* key = holder ? member_at(*holder, s.secret->member.empty() ? s.secret->key : s.secret->member) : nullptr;
        // An empty secret is left visible as empty, which tells the reader that none is set.
        if (key && key->is_string() && !key->get_string().empty()) *key = kMask;
    }
    return section;
}

bool apply_writes(boost::json::object& doc, const Setting& s, const Writes& writes) {
    for (const auto& w : writes) {
        // the reader only ever saw the mask, so sending it back means "unchanged"
        if (is_secret(s, w.path) && w.value.is_string() && w.value.get_string() == kMask) continue;
        // Paths start at the section: hls/enable in playback walks playback, hls, enable, while a
        // path without a member stops one level earlier.
        const bool ok = w.path.member.empty() ? json::set_path(doc, {s.section, w.path.key}, w.value)
                                              : json::set_path(doc, {s.section, w.path.key, w.path.member}, w.value);
        if (!ok) return false;
    }
    return true;
}

std::string app_name(const net::Request& req) { return net::percent_decode(req.param("app_name")); }

net::Response read(const std::string& app, const Setting& s, std::string_view log_target) {
    auto doc = load_app_value(
        app, {.missing_warning_prefix = "prepare to get setting of an application : ", .log_target = log_target});
    if (!doc) return std::move(doc.error());
    return net::reply_data(section_for_reply(*doc, s));
}

net::Response save(const std::string& app, const Setting& s, std::string_view log_target, const Plan& plan) {
    // read, edit and write under the application's lock: concurrent saves never lose each other's
    // change, and a deleted application is not written again
    auto loaded = load_app_value_locked(
        app, {.missing_warning_prefix = "prepare to save setting for an application : ", .log_target = log_target});
    if (!loaded) return std::move(loaded.error());
    auto& doc = loaded->doc;

    // Called before a null root is replaced, so the plan sees the document as stored.
    auto writes = plan(doc);
    if (!writes) return std::move(writes.error());
    if (doc.is_null() && s.null_root_is_empty) doc = boost::json::object();
    if (!doc.is_object()) {
        ZLOG_AT(logger::Level::WARN, log_target,
                "can not save setting for an application : {} , the document is not an object", app);
        return net::reply_message(500, "internal error");
    }
    // A failure may come after some writes were applied, but only to the copy in memory; returning
    // here keeps them out of the file.
    if (!apply_writes(doc.get_object(), s, *writes)) {
        ZLOG_AT(logger::Level::WARN, log_target,
                "can not save setting for an application : {} , the section {} holds a value that is not an object",
                app, s.section);
        return net::reply_message(500, "internal error");
    }
    if (auto w = json::write_file_atomic(app_document_path(app), json::pretty(doc)); !w) {
        ZLOG_AT(logger::Level::ERROR, log_target, "{}", w.error());
        return net::reply_message(500, s.save_failed);
    }
    // Reached only after a successful write, so the next save to take the lock loads this result,
    // and a failed save never schedules a reload.
    loaded->lock.unlock();
    zeri::common::schedule_registry_update(app, zeri::common::RegistryOp::Reload);
    return net::reply_message(200, s.saved);
}

}  // namespace zeri::cs::app
