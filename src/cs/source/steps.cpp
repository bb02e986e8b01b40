/*
 * Holds the steps that come before and after the work on a source file. `check_app_takes_sources`
 * takes the application's lock, reads its document and either hands the lock on or gives a
 * finished refusal. `source_file_failure` turns a failure of the file work into a log line and a
 * 500 reply.
 */
#include "cs/source/steps.h"

#include "core/values.h"
#include "cs/app/common.h"
#include "cs/source/item_store.h"
#include "logger/log.h"

namespace zeri::cs::source {

std::expected<std::unique_lock<std::mutex>, net::Response> check_app_takes_sources(std::string_view app,
                                                                                   std::string_view log_target,
                                                                                   const AppCheckTexts& texts) {
    // The lock comes before the read and leaves with the caller on success, so the type checked
    // below holds for other users of this lock until the caller lets go. A refusal further down
    // releases it on return.
    auto held = hold_app(app, log_target, {.warning_prefix = texts.missing_warning_prefix});
    if (!held) return held;
    auto doc = read(cs::app::app_document_path(app));
    if (!doc) {
        const bool unreadable = doc.error().fault == Fault::Unreadable;
        ZLOG_AT(logger::Level::ERROR, log_target, "meet error when {} app config file : {}",
                unreadable ? "read" : "parse", doc.error().error);
        return std::unexpected(net::reply_message(500, "internal error"));
    }
    // a missing or unusual source_type goes on: only the pushed RTMP and RTSP types take no sources
    const auto type = zeri::core::text_at(*doc, {"source_type"});
    if (type == "RTMP_PUSH" || type == "RTSP_PUSH") return std::unexpected(net::reply_message(500, texts.push_refusal));
    return held;
}

net::Response source_file_failure(const Failure& failure, std::string_view log_target,
                                  std::string_view write_failure) {
    switch (failure.fault) {
        case Fault::Unreadable:
            ZLOG_AT(logger::Level::ERROR, log_target, "meet error when read source config file : {}", failure.error);
            break;
        case Fault::NotJson:
            ZLOG_AT(logger::Level::ERROR, log_target, "meet error when parse source config file : {}", failure.error);
            break;
        // Any fault other than the two above lands here and returns at once; it is the one case
        // that replies with `write_failure`.
        default:
            ZLOG_AT(logger::Level::ERROR, log_target, "{}", failure.error);
            return net::reply_message(500, write_failure);
    }
    return net::reply_message(500, "internal error");
}

}  // namespace zeri::cs::source
