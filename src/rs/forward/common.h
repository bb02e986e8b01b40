// The REST server's way from stored forwards to forwards running on the engine.
#pragma once
#include <boost/json.hpp>
#include <expected>
#include <string>
#include <vector>

#include "net/http.h"

namespace zeri::rs::forward::common {

// One stored forward document from the configuration server (null when the answer has no
// `data`). Failures: "internal error", "the forward is not exist",
// "internal error,get forward info failed".
net::Task<std::expected<boost::json::value, std::string>> get_forward_info(std::string app_name,
                                                                           std::string forward_name);

// The stored forward documents of one stream (an empty array when the configuration server
// answers 404; null when the answer has no `list`). Failure: "get forward list failed,internal error".
net::Task<std::expected<boost::json::value, std::string>> get_forward_info_list(std::string app_name,
                                                                                std::string stream_name);

// Turns a stored forward document into an engine forward entry, in place. False when the
// document cannot be converted (it is then left as it was and the caller skips it).
bool adapter_forward_to_engine(std::string forward_name, boost::json::value& doc);

// The same for every element of a fetched list, in place; elements that cannot be converted are
// dropped with an error line. False when `list` is not an array.
bool adapter_forward_list_to_engine(boost::json::value& list);

// Posts {connection, list} for the stream to the engine; the answer is only logged.
net::Task<void> let_engine_start_forward(boost::json::object app_doc, std::string stream_name,
                                         std::vector<boost::json::value> entries);

}  // namespace zeri::rs::forward::common
