// What the configuration server's application routes share: the document on disk and its checks.
#pragma once
#include <boost/json.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"

namespace zeri::cs::app {

// conf/<app_name>; the name must have passed util::is_valid_name.
std::filesystem::path app_dir(std::string_view app_name);
std::filesystem::path app_document_path(std::string_view app_name);

// True when the name is a valid single segment and conf/<name> is a directory (links followed).
bool app_exists(std::string_view app_name);

// The lock of one application: its creation and deletion and every write of its document, its
// sources and its forwards, so none of them lands in a directory half made or half removed.
// Held for file work only, never across a suspension.
std::mutex& app_mutex(std::string_view app_name);

// The texts one route uses when the document cannot be had.
struct LoadTexts {
    std::string_view missing_warning_prefix;  // warned as prefix + name + " , but it isn't exist at all!"
    std::string_view missing_reply = "Application is not exist!";
    std::string_view log_target;              // the route's log target
};

// Directory test (404), read (500 "internal error"), parse (500 "internal error" and the
// error line "meet error when parse app config file : "). The refusal is the reply to send.
// The document is whatever JSON the file holds.
std::expected<boost::json::value, net::Response> load_app_value(std::string_view app_name, const LoadTexts& texts);
// The same for readers that need an object: any other root is a 500 "internal error" too.
std::expected<boost::json::object, net::Response> load_app_document(std::string_view app_name, const LoadTexts& texts);

// load_app_value under the application's lock, for a read-modify-write: the lock comes with the
// document and is held until the write is done.
struct LockedDocument {
    std::unique_lock<std::mutex> lock;
    boost::json::value doc;
};
std::expected<LockedDocument, net::Response> load_app_value_locked(std::string_view app_name, const LoadTexts& texts);

// The engine-facing lists, straight from the files (never the registry), with `name` set.
std::vector<boost::json::value> get_static_pull_app_list();
std::vector<boost::json::value> get_push_app_list();

}  // namespace zeri::cs::app
