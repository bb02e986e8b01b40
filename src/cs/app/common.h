// What the configuration server's application routes share: the document on disk and its checks.
#pragma once
#include <boost/json.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"

namespace zeri::cs::app::common {

// conf/<app_name>; the name must have passed util::is_valid_name.
std::filesystem::path app_dir(std::string_view app_name);
std::filesystem::path app_document_path(std::string_view app_name);

// True when the name is a valid single segment and conf/<name> is a directory (links followed).
bool app_exists(std::string_view app_name);

// The texts one route uses when the document cannot be had.
struct LoadTexts {
    std::string_view missing_warning_prefix;  // warned as prefix + name + " , but it isn't exist at all!"
    std::string_view missing_reply = "Application is not exist!";
    std::string_view log_target;              // the route's log target
};

// Directory test (404), read (500 "internal error"), parse (500 "internal error" and the
// error line "meet error when parse app config file : "). The refusal is the reply to send.
std::expected<boost::json::object, net::Response> load_app_document(std::string_view app_name, const LoadTexts& texts);

// Read-modify-write of one application's document under its per-file lock, so concurrent saves
// never lose each other's change. `edit` returns false to abandon the write (nothing written).
enum class EditOutcome { Written, Abandoned, WriteFailed };
struct EditResult {
    EditOutcome outcome;
    std::string error;  // the write's error text
};
EditResult edit_app_document(std::string_view app_name, boost::json::object& doc,
                             const std::function<bool(boost::json::object&)>& edit);

// Writes the document pretty-printed, atomically, under the per-file lock.
std::expected<void, std::string> write_app_document(std::string_view app_name, const boost::json::object& doc);

// The engine-facing lists, straight from the files (never the registry), with `name` set.
std::vector<boost::json::value> get_static_pull_app_list();
std::vector<boost::json::value> get_push_app_list();

}  // namespace zeri::cs::app::common
