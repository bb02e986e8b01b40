// Typed reads of stored documents: a key of the wrong kind reads as absent, never as a failure.
#pragma once
#include <boost/json.hpp>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace zeri::core {

// The value at a key path, or nullptr when a step is missing or not an object.
const boost::json::value* at_path(const boost::json::value& root, std::initializer_list<std::string_view> path);
// Text value: a JSON string (possibly empty).
std::optional<std::string> text_at(const boost::json::value& root, std::initializer_list<std::string_view> path);
// Number value: a JSON integer from 0 to 2^64-1 (negative, fractional and quoted numbers have none).
std::optional<std::uint64_t> number_at(const boost::json::value& root, std::initializer_list<std::string_view> path);
std::optional<bool> bool_at(const boost::json::value& root, std::initializer_list<std::string_view> path);
std::optional<std::uint64_t> number_of(const boost::json::value& v);

}  // namespace zeri::core
