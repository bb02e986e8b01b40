#include "cs/app/setting_engine.h"

#include "common/app_conf.h"
#include "core/json.h"
#include "cs/app/common.h"
#include "logger/log.h"
#include "net/url.h"

namespace zeri::cs::app::setting {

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

boost::json::value section_for_reply(const boost::json::object& doc, const Setting& s) {
    auto it = doc.find(s.section);
    if (it == doc.end() || it->value().is_null()) return *json::parse(s.fallback);
    boost::json::value section = it->value();
    if (s.secret) {
        auto* holder = s.secret->member.empty() ? &section : member_at(section, s.secret->key);
        auto* key = holder ? member_at(*holder, s.secret->member.empty() ? s.secret->key : s.secret->member) : nullptr;
        if (key && key->is_string() && !key->get_string().empty()) *key = kMask;
    }
    return section;
}

bool apply_writes(boost::json::object& doc, const Setting& s, const Writes& writes) {
    for (const auto& w : writes) {
        // the reader only ever saw the mask, so sending it back means "unchanged"
        if (is_secret(s, w.path) && w.value.is_string() && w.value.get_string() == kMask) continue;
        const bool ok = w.path.member.empty() ? json::set_path(doc, {s.section, w.path.key}, w.value)
                                              : json::set_path(doc, {s.section, w.path.key, w.path.member}, w.value);
        if (!ok) return false;
    }
    return true;
}

std::string app_name(const net::Request& req) { return net::percent_decode(req.param("app_name")); }

net::Response read(const std::string& app, const Setting& s, std::string_view log_target) {
    auto doc = common::load_app_document(
        app, {.missing_warning_prefix = "prepare to get setting of an application : ", .log_target = log_target});
    if (!doc) return std::move(doc.error());
    return net::reply_data(section_for_reply(*doc, s));
}

net::Response save(const std::string& app, const Setting& s, std::string_view log_target, const Plan& plan) {
    auto doc = common::load_app_document(
        app, {.missing_warning_prefix = "prepare to save setting for an application : ", .log_target = log_target});
    if (!doc) return std::move(doc.error());

    std::optional<net::Response> refused;
    auto edited = common::edit_app_document(app, *doc, [&](boost::json::object& d) {
        auto writes = plan(d);
        if (!writes) {
            refused = std::move(writes.error());
            return false;
        }
        if (!apply_writes(d, s, *writes)) {
            ZLOG_AT(logger::Level::WARN, log_target,
                    "can not save setting for an application : {} , the section {} holds a value that is not an object",
                    app, s.section);
            refused = net::reply_message(500, "internal error");
            return false;
        }
        return true;
    });

    switch (edited.outcome) {
        case common::EditOutcome::Abandoned:
            return std::move(*refused);
        case common::EditOutcome::WriteFailed:
            ZLOG_AT(logger::Level::ERROR, log_target, "{}", edited.error);
            return net::reply_message(500, s.save_failed);
        case common::EditOutcome::Written:
            break;
    }
    zeri::common::schedule_registry_update(app, zeri::common::RegistryOp::Reload);
    return net::reply_message(200, s.saved);
}

}  // namespace zeri::cs::app::setting
