// Body checks of the relay rows as tables: which member, of which JSON type, and the 400
// text when it is not. A member of a value that is no object counts as missing.
#pragma once
#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zeri::ws {

enum class Type : std::uint8_t {
    Bool,          // true or false
    Unsigned,      // an integer 0..2^64-1 written without fraction or exponent
    Positive,      // the same, 1 and up
    Port,          // the same, 1..65535
    Text,          // any string, "" included
    NonEmptyText,  // a string of at least one byte
    Array,         // any array
    Object,        // any object
    AbsolutePath,  // a string: absolute, not "/", no ".." component, no NUL
    Host,          // a string: an IP literal or a host name (no "/ @ ? # %", blanks or controls)
};

struct Need {
    std::string_view outer;  // "" for a member of the body itself, else the member it lies in
    std::string_view key;
    Type type;
    std::string_view text;   // the 400 text; "" means "invalid request!"
    bool optional = false;   // absent passes; present must have the type
};

// The value has the type.
bool has_type(const boost::json::value* v, Type type);
// The member `key` of `outer` of the body (or of the body itself), nullptr when missing.
const boost::json::value* find(const boost::json::value& body, std::string_view outer, std::string_view key);
// The text of the first need in the table that the body fails, nullopt when it passes all.
std::optional<std::string_view> first_failure(const boost::json::value& body, std::span<const Need> needs);
// A row's BodyCheck made from a table of needs with static storage.
template <const auto& Needs>
std::optional<std::string_view> check_table(const boost::json::value& body) {
    return first_failure(body, Needs);
}

}  // namespace zeri::ws
