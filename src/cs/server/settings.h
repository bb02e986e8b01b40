// The two engines behind the server-wide setting routes: answer a file's section, and save a
// flat or nested body into a file by a table of rows. Each route is a row of data, not code.
#pragma once
#include <boost/json.hpp>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "net/http.h"

namespace zeri::cs::server {

// The JSON kind a body value must have for its row to apply; anything else is skipped.
enum class Kind : std::uint8_t { Bool, Text, Integer, Array };

inline constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();
inline constexpr std::uint64_t kPortLimit = std::numeric_limits<std::uint16_t>::max();
// Masked form of a stored secret in replies; sent back unchanged it keeps the stored value.
inline constexpr std::string_view kMaskedSecret = "******";

// One body value and where it goes in the file.
struct Row {
    std::initializer_list<std::string_view> body;
    Kind kind;
    std::initializer_list<std::string_view> file;
    // Integers: a bounded row refuses an integer outside 0..limit (a stored port of 70000 or an
    // interval beyond 32 bits would make the start-up reader drop the whole file).
    std::uint64_t limit = kNoLimit;
    // Text: kMaskedSecret keeps the stored value.
    bool secret = false;
};

// The largest value of a record's integer field, as the row limit of the key stored in it.
template <class C, class F>
constexpr std::uint64_t field_limit(F C::*) {
    return std::numeric_limits<F>::max();
}
template <class C, class F>
constexpr std::uint64_t field_limit(std::optional<F> C::*) {
    return std::numeric_limits<F>::max();
}

// The body key of a row as refusals name it ("sip_port", "http.port").
std::string row_name(const Row& row);

// The first bounded row whose body holds an integer outside its range, or nullptr.
const Row* out_of_range_row(const boost::json::value& body, std::span<const Row> rows);

// Applies the rows whose body value has the row's kind, in table order. Missing or null objects
// on the way are created (appended); existing keys keep their place. A null root becomes {}.
// Returns the first row that cannot be applied because something on its way is neither object
// nor null, with the document possibly half edited (the caller drops it).
const Row* apply_rows(boost::json::value& doc, const boost::json::value& body, std::span<const Row> rows);

// The stored section `key` of an object document, or null.
boost::json::value section_of(const boost::json::value& doc, std::string_view key);
// Replaces a non-empty text at `path` of `v` by kMaskedSecret.
void mask_secret(boost::json::value& v, std::initializer_list<std::string_view> path);

// ---- reading a file and answering a part of it ---------------------------------------------
// What one setting read needs: its file, its texts and the part of the file it answers.
struct SettingRead {
    std::string_view file;               // below conf/
    std::string_view log_target;
    std::string_view missing_reply;      // when the file's status cannot be had
    std::string_view missing_warning;    // logged at warning in place of the system error, when set
    std::string_view read_failed_log;    // error log prefix when the file cannot be read; none when empty
    std::string_view parse_failed_log;   // error log prefix when the file is not JSON
    boost::json::value (*answer)(const boost::json::value& doc);  // `data` of the reply
};
net::Response read_settings(const SettingRead& read);
// The route handler of `read`, which must outlive the route table (a constant of the table).
net::Handler read_route(const SettingRead& read);

// ---- saving a body into a file ---------------------------------------------------------------
enum class WhenMissing : std::uint8_t {
    Refuse,   // the file must exist and parse
    Create,   // a missing, unreadable or unparsable file is replaced by the body's rows on {}
};

// What one setting save needs: its file, its rows and its texts.
struct SettingSave {
    std::string_view file;               // below conf/
    std::string_view log_target;
    std::span<const Row> rows;
    WhenMissing when_missing = WhenMissing::Refuse;
    std::string_view missing_reply;      // Refuse: the file's status cannot be had
    std::string_view read_failed_log;    // Refuse: error log prefix when the file cannot be read
    std::string_view parse_failed_log;   // error log prefix (Create: warning; none when empty)
    std::string_view write_failed;       // reply when the edited document cannot be written
    std::string_view replace_failed;     // Create: reply when the replacement cannot be written
    std::string_view saved;              // the success reply
};
net::Response save_settings(const net::Request& req, const SettingSave& save);
// The route handler of `save`, which must outlive the route table (a constant of the table).
net::Handler save_route(const SettingSave& save);

}  // namespace zeri::cs::server
