// The REST server's way from stored forwards to forwards running on the engine.
#pragma once
#include <boost/json.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/forward_entry.h"
#include "net/http.h"

namespace zeri::rs::forward {

// ---- the protocols a forward can use: the engine entry builder's one table ----------------
using Kind = engine::Protocol;
using Type = engine::PropertyType;
using Property = engine::Property;
using Protocol = engine::ProtocolRow;
// The protocol a forward names, compared as util::to_upper has it ("udp" is UDP, "udp " none).
inline const Protocol* protocol_of(std::string_view word) { return engine::protocol_row(word); }

// One stored forward document from the configuration server (null when the answer has no
// `data`). Failures: "internal error", "the forward is not exist",
// "internal error,get forward info failed".
net::Task<std::expected<boost::json::value, std::string>> get_forward_info(const core::Context& ctx,
                                                                           std::string app_name,
                                                                           std::string forward_name);

// The stored forward documents of one stream (an empty array when the configuration server
// answers 404; null when the answer has no `list`). Failure: "get forward list failed,internal error".
net::Task<std::expected<boost::json::value, std::string>> get_forward_info_list(const core::Context& ctx,
                                                                                std::string app_name,
                                                                                std::string stream_name);

// Turns a stored forward document into an engine forward entry of the REST form, in place (null
// becomes {"name": forward_name}). False when the document cannot be converted (it is then left as it
// was and the caller skips it).
bool adapter_forward_to_engine(std::string forward_name, boost::json::value& doc);

// The same for every element of a fetched list, in place; elements that cannot be converted are
// dropped with an error line. False when `list` is not an array.
bool adapter_forward_list_to_engine(boost::json::value& list);

// Posts {connection, list} for the stream to the engine; the answer is only logged.
net::Task<void> let_engine_start_forward(core::Context ctx, boost::json::object app_doc, std::string stream_name,
                                         std::vector<boost::json::value> entries);

// The same post, for callers that answer from it: the engine's status, 500 when it gave none.
net::Task<std::uint16_t> post_engine_forwards(core::Context ctx, boost::json::object app_doc, std::string stream_name,
                                              std::vector<boost::json::value> entries);

// Why a stored forward was not started.
enum class StartFailure { NoApp, NoForward, Invalid };

// Reads the application and the stored forward back from the configuration server and posts
// the forward to the engine: the engine's status, 500 when it gave none. The forward goes to
// `stream_name` when given, else to the record's own `stream_name` (Invalid when it has none).
// A record that cannot be turned into an engine forward is Invalid, logged under `log_target`.
net::Task<std::expected<std::uint16_t, StartFailure>> start_stored_forward(const core::Context& context,
                                                                           std::string app_name,
                                                                           std::string forward_name,
                                                                           std::optional<std::string> stream_name,
                                                                           std::string_view log_target);

// DELETE of the forward's running instance on the engine: the engine's status, 500 when it gave none.
net::Task<std::uint16_t> let_engine_stop_forward(core::Context ctx, std::string app_name, std::string forward_name);

// {connection: the application's `forward`.`connection` (null when absent), list: entries}.
boost::json::object forward_group(const boost::json::object& app_doc, std::vector<boost::json::value> entries);

// The engine's root + "v1/applications/" + app + "/forwards" [+ "/" + forward], names encoded.
std::string engine_forwards_url(const core::Context& ctx, std::string_view app_name,
                                std::optional<std::string_view> forward_name = std::nullopt);

}  // namespace zeri::rs::forward
