// Loading the application documents from conf/ and keeping the registries current.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/json.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zeri::common {

// Root of the configuration tree ("conf" in the working directory).
std::filesystem::path conf_dir();

// Pulled source types get `sources` in their registry entry.
bool is_pulled_source_type(std::string_view source_type);

// Every application document below conf/, with `name` set; unreadable ones are left out.
std::vector<boost::json::object> get_app_list();
std::vector<boost::json::object> get_source_list(std::string_view app_name);
std::vector<boost::json::object> get_forward_list(std::string_view app_name);

enum class AppKind { Live, Vod, Other };
AppKind app_kind(const boost::json::object& doc);

// Registers one parsed document (name already set) into the registry of its kind, adding
// `sources`/`forwards` for live applications. Returns the kind it was registered as.
AppKind register_app(boost::json::object doc);

// Re-reads one application and replaces its entry; never removes one.
void reload_app_conf(std::string_view app_name);
// Replaces the first source of that name in a live application's entry; never appends.
void update_source_for_app(std::string_view app_name, std::string_view source_name, boost::json::object source);

// Removes an application from both registries, one lock at a time.
void remove_app_conf(std::string_view app_name);

// Registry updates of one application run in the order they were asked for, in the background
// on the calling worker, so a delete followed by a create of the same name leaves the new entry.
enum class RegistryOp { Reload, Remove };
void schedule_registry_update(std::string app_name, RegistryOp op);
// Any registry edit of one application, in the same per-application order as the above.
void schedule_registry_task(std::string app_name, std::function<void()> task);
// The same with the drainer spawned on `ex` (tests run their own context).
void schedule_registry_task(const boost::asio::any_io_executor& ex, std::string app_name, std::function<void()> task);

}  // namespace zeri::common
