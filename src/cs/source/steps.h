// Steps the source routes share: the application checks of add and edit, the replies to a
// source file that cannot be read or written.
#pragma once
#include <expected>
#include <mutex>
#include <optional>
#include <string_view>

#include "cs/source/item_store.h"
#include "net/http.h"

namespace zeri::cs::source {

struct AppCheckTexts {
    std::string_view missing_warning_prefix;  // + app + " , but the application isn't exist at all!"
    std::string_view push_refusal;            // the 500 text for a pushed application
};

// The application's lock (hold_app) when conf/<app> is a directory whose
// application.json reads and parses and whose `source_type` is not "RTMP_PUSH" or "RTSP_PUSH";
// otherwise the reply (and its log line under `log_target`).
std::expected<std::unique_lock<std::mutex>, net::Response> check_app_takes_sources(std::string_view app,
                                                                                   std::string_view log_target,
                                                                                   const AppCheckTexts& texts);

// The reply to a failed read or read-modify-write of a source file, with its log line under
// `log_target`: 500 "internal error" for a file that cannot be read or parsed, 500
// `write_failure` for a failed write. NotFound is each route's own and never comes here.
net::Response source_file_failure(const Failure& failure, std::string_view log_target,
                                  std::string_view write_failure = {});

}  // namespace zeri::cs::source
