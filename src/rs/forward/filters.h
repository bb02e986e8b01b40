// The filters of the two forward lists, on one record at a time.
#pragma once
#include <boost/json.hpp>
#include <optional>
#include <string>

namespace zeri::rs::forward {

// Configured forwards: `stream_name` and `protocol` must be texts; the upper-cased protocol
// contains `protocol_upper`; `url` and `host`, each when a text, contain `target_host`.
// Filters that are nullopt or empty are off.
bool keep_configured(const boost::json::value& record, const std::string& protocol_upper,
                     const std::optional<std::string>& stream_name, const std::optional<std::string>& target_host);

// Engine instances: false when the instance is filtered out; otherwise `name` and `stream` are
// renamed in place to `forward_name` and `stream_name` (only where they are texts).
bool keep_instance(boost::json::value& instance, const std::optional<std::string>& stream_name,
                   const std::optional<std::string>& target_host);

}  // namespace zeri::rs::forward
