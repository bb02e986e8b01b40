// In-place edits of the `sources` and `forwards` lists of APP_CONF_LIST entries, applied for each
// application in the order the routes asked for them.
#pragma once
#include <boost/json.hpp>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

namespace zeri::cs::source {

// Index of the first element that is an object whose `name_key` is the text `name`.
std::optional<std::size_t> find_named(const boost::json::array& list, std::string_view name_key, std::string_view name);

// What `put` does when no element of that name is in the list.
enum class WhenMissing { Append, Ignore };

// In the application's entry, when its `list_key` is an array: replaces the first element named
// `name` by `doc` in its place, or, when there is none, appends it or leaves the list alone.
// No entry, or no array: nothing changes.
void put(std::string_view app, std::string_view list_key, std::string_view name_key, std::string_view name,
         boost::json::object doc, WhenMissing missing);
// Removes the first element named `name`; the ones after it move up in order.
void remove(std::string_view app, std::string_view list_key, std::string_view name_key, std::string_view name);

// Runs `op` in the background on the main runtime, after every op scheduled earlier for the same
// application has run. The caller never waits for it; a fault in one op is reported and the
// next one still runs.
void schedule(std::string app, std::function<void()> op);
// The same with the drainer spawned on `ex`.
void schedule(const boost::asio::any_io_executor& ex, std::string app, std::function<void()> op);

}  // namespace zeri::cs::source
