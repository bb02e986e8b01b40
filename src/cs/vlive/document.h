// conf/vlive.json as the virtual live routes read and write it: the read step, the write step and
// the read-edit-write cycle of the writing routes, with the channel lookups they share.
#pragma once
#include <boost/json.hpp>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.h"

namespace zeri::cs::vlive {

// The read step: the whole document, or the 500 "internal error" reply after its error line
// under `log_target`.
std::expected<boost::json::value, net::Response> read_vlive(std::string_view log_target);

// What an edit decided: a reply that ends the route with nothing written, or the memory upkeep to
// queue once the file has been written (an empty function: none).
using Upkeep = std::function<void()>;
using EditOutcome = std::expected<Upkeep, net::Response>;
using Editor = std::function<EditOutcome(boost::json::value& doc)>;

// The 500 text of the channel and plan routes that save.
inline constexpr std::string_view kSaveFailed = "save virtual broadcast plan fail,internal error";

struct WritingRoute {
    std::string_view log_target;
    std::string_view write_failed;  // 500 text of a failed write
    std::string_view done;          // 200 text
};

// Under the file's lock, so two routes never lose each other's change: read step, `edit`, then
// the document written whole and atomically and its upkeep queued in the order of the writes.
// The reply never waits for the upkeep.
net::Task<net::Response> edit_vlive(const WritingRoute& route, const Editor& edit);

// A key's value when it is a JSON text, otherwise "" (also for a value that is no object).
std::string text_value(const boost::json::value& v, std::string_view key);
std::string text_value(const boost::json::object& obj, std::string_view key);

// Whether `v` is an object whose `id` is the text `id`.
bool has_id(const boost::json::value& v, std::string_view id);

// `channels` of the document when it is an array, else nullptr.
boost::json::array* channels_of(boost::json::value& doc);
// The first channel whose `id` is the text `id`, else nullptr.
boost::json::object* find_channel(boost::json::array& channels, std::string_view id);
// The same in a document, when its `channels` is an array.
boost::json::object* find_channel(boost::json::value& doc, std::string_view id);

// The `plan` array of the channel with that id, and the channel; nullptr when there is no such
// channel or its `plan` is no array.
boost::json::array* channel_plans(boost::json::value& doc, std::string_view channel_id, boost::json::object*& channel);

// A path parameter (`channel_id`, `plan_id`) as the client meant it: percent-decoded.
std::string id_param(const net::Request& req, std::string_view name);

// The request body parsed as JSON, or nullopt; a body the server cannot take as text is its own
// refusal.
std::expected<std::optional<boost::json::value>, net::Response> body_json(const net::Request& req);

// A new channel or plan id: the Unix time in seconds, then three characters drawn uniformly from
// "0"-"9", "A"-"Z", "a"-"z".
std::string generate_task_id();

}  // namespace zeri::cs::vlive
