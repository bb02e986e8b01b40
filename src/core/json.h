// JSON layer: exact printers, strict parsing, typed records, key paths, atomic file writes.
#pragma once
#include <boost/json.hpp>
#include <fmt/format.h>
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace zeri::core::json {

// Pretty form of written documents: two-space indent, "key": value, "{}"/"[]" when empty,
// raw UTF-8, no final newline. Integers exact; doubles in shortest round-trip form ("10.0", "1e20").
std::string pretty(const boost::json::value& v);
// Compact form, no blanks, same number and string rules.
std::string compact(const boost::json::value& v);
// The compact form appended to `out`.
void compact_to(std::string& out, const boost::json::value& v);
// The characters of a JSON string holding `text`, escaped as the printers write them, without the
// quotes, appended to `out`.
void escape_to(std::string& out, std::string_view text);

// Parse one JSON text; a key given twice in one object is refused (even with equal values),
// trailing text is refused. Integers stay exact (int64, uint64; beyond that a double); doubles
// are correctly rounded. The error is a short English description.
std::expected<boost::json::value, std::string> parse_strict(std::string_view text);
// The same, the value made in `sp`'s memory.
std::expected<boost::json::value, std::string> parse_strict(std::string_view text, const boost::json::storage_ptr& sp);
// Ordinary parse for documents we own: the same, but a repeated key is allowed (the last one
// wins; nothing relies on that).
std::expected<boost::json::value, std::string> parse(std::string_view text);

// Prints a JSON text that arrives in pieces in the compact form while it comes, never holding
// it whole (a peer's long answer passed on): the bytes compact() gives for parse_strict()'s value,
// and the same refusals, a repeated key among them. With `member` given, only the value of that
// member of the top-level object is printed, or null when the text is no object or lacks it.
class CompactStream {
public:
    explicit CompactStream(std::string member = {});
    ~CompactStream();
    CompactStream(const CompactStream&) = delete;
    CompactStream& operator=(const CompactStream&) = delete;

    // The next piece of the text; what is ready goes to the end of `out`. The refusal once the
    // text can no longer be JSON (then nothing more may be written).
    std::expected<void, std::string> write(std::string_view piece, std::string& out);
    // The end of the text: the refusal when it is no whole JSON value.
    std::expected<void, std::string> finish(std::string& out);
    // The text was refused for a key given twice in one object (JSON otherwise, up to there).
    bool repeated_key() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// ---- typed records ------------------------------------------------------------------------
// A record type T is described by specialising Describe<T>:
//   template <> struct zeri::core::json::Describe<MyRec> {
//       static constexpr auto fields = std::make_tuple(zeri::core::json::field("a", &MyRec::a), ...);
//       static constexpr bool positional = false;   // true: [a, b, ...] accepted too
//   };
// Field types: std::string, bool, std::uint8_t/16/32/64, std::int32_t/64, double,
// boost::json::value, boost::json::object, boost::json::array, std::vector<F>, nested records,
// std::optional<F> (absent or null = nullopt). Non-optional fields are required.
// T must be default-constructible; fields are assigned one by one.
//
// Or, at global scope (or inside namespace zeri), with the member names as JSON keys:
//   ZERI_JSON_DESCRIBE(MyRec, a, b, c)
//   ZERI_JSON_DESCRIBE_POSITIONAL(MyPair, first, second)
template <class T>
struct Describe;

// Optional hook for a field type of your own (an enum, say): specialise Codec<F> with
//   static std::expected<F, std::string> from_json(const boost::json::value&);
//   static boost::json::value to_json(const F&);
//   static std::expected<F, std::string> from_text(std::string_view);   // optional, for queries
template <class T>
struct Codec {};

template <class C, class M>
struct Field {
    std::string_view name;
    M C::*member;
};
template <class C, class M>
constexpr Field<C, M> field(std::string_view name, M C::*member) { return {name, member}; }

// Reads a record from a JSON text (strict: see parse_strict) or from a parsed value. A plain
// text is read without building the document first; the outcome is the same either way.
// Errors name the problem: "missing field `x`", "duplicate field `x`", "invalid type: ...",
// "trailing characters", ... Unknown keys are skipped.
template <class T>
std::expected<T, std::string> read_record(std::string_view text);
template <class T>
std::expected<T, std::string> read_record(const boost::json::value& v);
template <class T>
std::expected<T, std::string> read_record(const char* text) { return read_record<T>(std::string_view(text)); }
// The same into `rec`, which must be as T{} made it: nothing, or the error (and `rec` is then
// left in some state of no use). Spares the caller a move of the record.
template <class T>
std::optional<std::string> read_record_into(std::string_view text, T& rec);
// Reads a record from decoded query pairs (values are texts; numbers and booleans are parsed
// from them). Missing required key, duplicate key or a value of the wrong type fail.
template <class T>
std::expected<T, std::string> read_query_record(const std::vector<std::pair<std::string, std::string>>& pairs);
// Writes a record as an object in declaration order (nullopt fields written as null).
template <class T>
boost::json::value write_record(const T& rec);
// The compact form of write_record(rec) appended to `out`, printed without making the value.
template <class T>
void write_record_to(std::string& out, const T& rec);

// ---- editing helpers ----------------------------------------------------------------------
// Removes `key` the way the stored documents expect: the last member moves into the gap.
bool remove_key(boost::json::object& obj, std::string_view key);
// Walks `path` from `root`, creating missing objects (appended) and turning a null on the way
// into {} in place, then sets the last key (replaced in place, or appended).
// Fails when something on the way is neither object nor null.
bool set_path(boost::json::object& root, std::initializer_list<std::string_view> path, boost::json::value v);

// ---- files --------------------------------------------------------------------------------
// Writes `bytes` to `path` atomically: temporary file in the same directory, fsync-free rename.
// It takes no lock itself (so it may be called under file_mutex); a reader never sees a half file.
// Read-modify-write sequences of one path serialise on file_mutex(path).
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);
// The per-path mutex, for read-modify-write sequences that must not interleave.
std::mutex& file_mutex(const std::filesystem::path& path);

// Temporary names beside a path: ".<file name>.tmp.<pid>.<n>". The atomic writer uses them for
// files, the application routes for whole directories made or removed in one rename, merges and
// conversions for their work files. The owner's id lets a later start tell which are litter.
std::string temp_name(std::string_view file_name, long pid, std::uint64_t n);
// A fresh temporary name for a file named `file_name`, for this process.
std::string fresh_temp_name(std::string_view file_name);
// A fresh temporary path beside `path`, for this process.
std::filesystem::path temp_path_beside(const std::filesystem::path& path);
// The process that made a temporary name of that form; nullopt for any other name.
std::optional<long> temp_name_owner(std::string_view name);

// Why a JSON document could not be read from its file.
struct DocumentError {
    enum Stage { Unreadable, NotJson } stage;
    std::string text;  // the system's or the parser's description
};
// A file read whole as UTF-8 text (bytes that are not UTF-8 make it Unreadable) and parsed as
// parse does (a repeated key is allowed) as one JSON value.
std::expected<boost::json::value, DocumentError> read_document(const std::filesystem::path& path);

namespace detail {
// Shortest round-trip form of a double as the printers write it ("10.0", "0.1", "1e20").
std::string format_double(double d);
// An integer and a quoted, escaped string as the printers write them, appended to `out`.
void integer_to(std::string& out, std::int64_t i);
void integer_to(std::string& out, std::uint64_t u);
void quoted_to(std::string& out, std::string_view s);
// How a refusal names the value it met: "string \"5\"", "integer `-1`", "floating point `10.0`", ...
std::string describe_unexpected(const boost::json::value& v);
}  // namespace detail

}  // namespace zeri::core::json

// JSON is used everywhere as json::...; the alias keeps those names short.
namespace zeri {
namespace json = core::json;
}

#define ZERI_JSON_FIELD_(T, m) ::zeri::core::json::field(#m, &T::m)
#define ZERI_JSON_EXPAND_(x) x
#define ZERI_JSON_F1_(T, a) ZERI_JSON_FIELD_(T, a)
#define ZERI_JSON_F2_(T, a, ...) ZERI_JSON_FIELD_(T, a), ZERI_JSON_EXPAND_(ZERI_JSON_F1_(T, __VA_ARGS__))
#define ZERI_JSON_F3_(T, a, ...) ZERI_JSON_FIELD_(T, a), ZERI_JSON_EXPAND_(ZERI_JSON_F2_(T, __VA_ARGS__))
#define ZERI_JSON_F4_(T, a, ...) ZERI_JSON_FIELD_(T, a), ZERI_JSON_EXPAND_(ZERI_JSON_F3_(T, __VA_ARGS__))
#define ZERI_JSON_F5_(T, a, ...) ZERI_JSON_FIELD_(T, a), ZERI_JSON_EXPAND_(ZERI_JSON_F4_(T, __VA_ARGS__))
#define ZERI_JSON_F6_(T, a, ...) ZERI_JSON_FIELD_(T, a), ZERI_JSON_EXPAND_(ZERI_JSON_F5_(T, __VA_ARGS__))
#define ZERI_JSON_F7_(T, a, ...) ZERI_JSON_FIELD_(T, a), ZERI_JSON_EXPAND_(ZERI_JSON_F6_(T, __VA_ARGS__))
#define ZERI_JSON_F8_(T, a, ...) ZERI_JSON_FIELD_(T, a), ZERI_JSON_EXPAND_(ZERI_JSON_F7_(T, __VA_ARGS__))
#define ZERI_JSON_F9_(T, a, ...) ZERI_JSON_FIELD_(T, a), ZERI_JSON_EXPAND_(ZERI_JSON_F8_(T, __VA_ARGS__))
#define ZERI_JSON_F10_(T, a, ...) ZERI_JSON_FIELD_(T, a), ZERI_JSON_EXPAND_(ZERI_JSON_F9_(T, __VA_ARGS__))
#define ZERI_JSON_F11_(T, a, ...) ZERI_JSON_FIELD_(T, a), ZERI_JSON_EXPAND_(ZERI_JSON_F10_(T, __VA_ARGS__))
#define ZERI_JSON_F12_(T, a, ...) ZERI_JSON_FIELD_(T, a), ZERI_JSON_EXPAND_(ZERI_JSON_F11_(T, __VA_ARGS__))
#define ZERI_JSON_F13_(T, a, ...) ZERI_JSON_FIELD_(T, a), ZERI_JSON_EXPAND_(ZERI_JSON_F12_(T, __VA_ARGS__))
#define ZERI_JSON_F14_(T, a, ...) ZERI_JSON_FIELD_(T, a), ZERI_JSON_EXPAND_(ZERI_JSON_F13_(T, __VA_ARGS__))
#define ZERI_JSON_F15_(T, a, ...) ZERI_JSON_FIELD_(T, a), ZERI_JSON_EXPAND_(ZERI_JSON_F14_(T, __VA_ARGS__))
#define ZERI_JSON_F16_(T, a, ...) ZERI_JSON_FIELD_(T, a), ZERI_JSON_EXPAND_(ZERI_JSON_F15_(T, __VA_ARGS__))
#define ZERI_JSON_F17_(T, a, ...) ZERI_JSON_FIELD_(T, a), ZERI_JSON_EXPAND_(ZERI_JSON_F16_(T, __VA_ARGS__))
#define ZERI_JSON_F18_(T, a, ...) ZERI_JSON_FIELD_(T, a), ZERI_JSON_EXPAND_(ZERI_JSON_F17_(T, __VA_ARGS__))
#define ZERI_JSON_F19_(T, a, ...) ZERI_JSON_FIELD_(T, a), ZERI_JSON_EXPAND_(ZERI_JSON_F18_(T, __VA_ARGS__))
#define ZERI_JSON_F20_(T, a, ...) ZERI_JSON_FIELD_(T, a), ZERI_JSON_EXPAND_(ZERI_JSON_F19_(T, __VA_ARGS__))
#define ZERI_JSON_F21_(T, a, ...) ZERI_JSON_FIELD_(T, a), ZERI_JSON_EXPAND_(ZERI_JSON_F20_(T, __VA_ARGS__))
#define ZERI_JSON_F22_(T, a, ...) ZERI_JSON_FIELD_(T, a), ZERI_JSON_EXPAND_(ZERI_JSON_F21_(T, __VA_ARGS__))
#define ZERI_JSON_F23_(T, a, ...) ZERI_JSON_FIELD_(T, a), ZERI_JSON_EXPAND_(ZERI_JSON_F22_(T, __VA_ARGS__))
#define ZERI_JSON_F24_(T, a, ...) ZERI_JSON_FIELD_(T, a), ZERI_JSON_EXPAND_(ZERI_JSON_F23_(T, __VA_ARGS__))
#define ZERI_JSON_F25_(T, a, ...) ZERI_JSON_FIELD_(T, a), ZERI_JSON_EXPAND_(ZERI_JSON_F24_(T, __VA_ARGS__))
#define ZERI_JSON_F26_(T, a, ...) ZERI_JSON_FIELD_(T, a), ZERI_JSON_EXPAND_(ZERI_JSON_F25_(T, __VA_ARGS__))
#define ZERI_JSON_F27_(T, a, ...) ZERI_JSON_FIELD_(T, a), ZERI_JSON_EXPAND_(ZERI_JSON_F26_(T, __VA_ARGS__))
#define ZERI_JSON_F28_(T, a, ...) ZERI_JSON_FIELD_(T, a), ZERI_JSON_EXPAND_(ZERI_JSON_F27_(T, __VA_ARGS__))
#define ZERI_JSON_F29_(T, a, ...) ZERI_JSON_FIELD_(T, a), ZERI_JSON_EXPAND_(ZERI_JSON_F28_(T, __VA_ARGS__))
#define ZERI_JSON_F30_(T, a, ...) ZERI_JSON_FIELD_(T, a), ZERI_JSON_EXPAND_(ZERI_JSON_F29_(T, __VA_ARGS__))
#define ZERI_JSON_F31_(T, a, ...) ZERI_JSON_FIELD_(T, a), ZERI_JSON_EXPAND_(ZERI_JSON_F30_(T, __VA_ARGS__))
#define ZERI_JSON_F32_(T, a, ...) ZERI_JSON_FIELD_(T, a), ZERI_JSON_EXPAND_(ZERI_JSON_F31_(T, __VA_ARGS__))
#define ZERI_JSON_PICK_(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16, _17, _18, _19, \
                        _20, _21, _22, _23, _24, _25, _26, _27, _28, _29, _30, _31, _32, N, ...)             \
    N
#define ZERI_JSON_FIELDS_(T, ...)                                                                              \
    ZERI_JSON_EXPAND_(ZERI_JSON_PICK_(__VA_ARGS__, ZERI_JSON_F32_, ZERI_JSON_F31_, ZERI_JSON_F30_,             \
                                      ZERI_JSON_F29_, ZERI_JSON_F28_, ZERI_JSON_F27_, ZERI_JSON_F26_,          \
                                      ZERI_JSON_F25_, ZERI_JSON_F24_, ZERI_JSON_F23_, ZERI_JSON_F22_,          \
                                      ZERI_JSON_F21_, ZERI_JSON_F20_, ZERI_JSON_F19_, ZERI_JSON_F18_,          \
                                      ZERI_JSON_F17_, ZERI_JSON_F16_, ZERI_JSON_F15_, ZERI_JSON_F14_,          \
                                      ZERI_JSON_F13_, ZERI_JSON_F12_, ZERI_JSON_F11_, ZERI_JSON_F10_,          \
                                      ZERI_JSON_F9_, ZERI_JSON_F8_, ZERI_JSON_F7_, ZERI_JSON_F6_,              \
                                      ZERI_JSON_F5_, ZERI_JSON_F4_, ZERI_JSON_F3_, ZERI_JSON_F2_,              \
                                      ZERI_JSON_F1_)(T, __VA_ARGS__))

// Describes T by member names (up to 32): the JSON key of each field is the member's name.
#define ZERI_JSON_DESCRIBE(T, ...)                                                          \
    template <>                                                                             \
    struct zeri::core::json::Describe<T> {                                                        \
        static constexpr auto fields = std::make_tuple(ZERI_JSON_FIELDS_(T, __VA_ARGS__));  \
        static constexpr bool positional = false;                                           \
    }
// The same, also accepting the array form [field1, field2, ...].
#define ZERI_JSON_DESCRIBE_POSITIONAL(T, ...)                                               \
    template <>                                                                             \
    struct zeri::core::json::Describe<T> {                                                        \
        static constexpr auto fields = std::make_tuple(ZERI_JSON_FIELDS_(T, __VA_ARGS__));  \
        static constexpr bool positional = true;                                            \
    }

#include "core/json_record.inl"
