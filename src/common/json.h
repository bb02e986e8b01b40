// JSON layer: exact printers, strict parsing, typed records, key paths, atomic file writes.
#pragma once
#include <boost/json.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace zeri::json {

// Pretty form of written documents: two-space indent, "key": value, "{}"/"[]" when empty,
// raw UTF-8, no final newline. Integers exact; doubles in shortest round-trip form ("10.0", "1e20").
std::string pretty(const boost::json::value& v);
// Compact form, no blanks, same number and string rules.
std::string compact(const boost::json::value& v);

// Parse one JSON text; a key given twice in one object is refused (even with equal values),
// trailing text is refused. The error is a short English description.
std::expected<boost::json::value, std::string> parse_strict(std::string_view text);
// Ordinary parse (last duplicate wins is NOT relied on anywhere; kept for documents we own).
std::expected<boost::json::value, std::string> parse(std::string_view text);

// ---- typed records ------------------------------------------------------------------------
// A record type T is described by specialising Describe<T>:
//   template <> struct zeri::json::Describe<MyRec> {
//       static constexpr auto fields = std::make_tuple(zeri::json::field("a", &MyRec::a), ...);
//       static constexpr bool positional = false;   // true: [a, b, ...] accepted too
//   };
// Field types: std::string, bool, std::uint8_t/16/32/64, std::int32_t/64, double,
// boost::json::value, boost::json::object, boost::json::array, std::vector<F>, nested records,
// std::optional<F> (absent or null = nullopt). Non-optional fields are required.
template <class T>
struct Describe;

template <class C, class M>
struct Field {
    std::string_view name;
    M C::*member;
};
template <class C, class M>
constexpr Field<C, M> field(std::string_view name, M C::*member) { return {name, member}; }

// Reads a record from a JSON text (strict: see parse_strict) or from a parsed value.
// Errors name the problem: "missing field `x`", "duplicate field `x`", "invalid type: ...",
// "trailing characters", ... Unknown keys are skipped.
template <class T>
std::expected<T, std::string> read_record(std::string_view text);
template <class T>
std::expected<T, std::string> read_record(const boost::json::value& v);
// Reads a record from decoded query pairs (values are texts; numbers and booleans are parsed
// from them). Missing required key, duplicate key or a value of the wrong type fail.
template <class T>
std::expected<T, std::string> read_query_record(const std::vector<std::pair<std::string, std::string>>& pairs);
// Writes a record as an object in declaration order (nullopt fields written as null).
template <class T>
boost::json::value write_record(const T& rec);

// ---- editing helpers ----------------------------------------------------------------------
// Removes `key` the way the stored documents expect: the last member moves into the gap.
bool remove_key(boost::json::object& obj, std::string_view key);
// Walks `path` from `root`, creating missing objects (appended) and turning a null on the way
// into {} in place, then sets the last key (replaced in place, or appended).
// Fails when something on the way is neither object nor null.
bool set_path(boost::json::object& root, std::initializer_list<std::string_view> path, boost::json::value v);

// ---- files --------------------------------------------------------------------------------
// Writes `bytes` to `path` atomically: temporary file in the same directory, fsync-free rename.
// Writers of one path in this process are serialised by a per-path mutex.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);
// The per-path mutex, for read-modify-write sequences that must not interleave.
std::mutex& file_mutex(const std::filesystem::path& path);

}  // namespace zeri::json

#include "common/json_record.inl"
