// The six application settings over the configuration server: one read and one save, driven by
// a row of what differs (the section word, the module's log targets, the save's required keys).
#pragma once
#include <boost/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "net/http.h"

namespace zeri::rs::app {

// What a required property must be to count as present.
enum class Kind {
    Boolean,  // true or false
    Count,    // a whole number without sign, fraction or exponent, within 64 bits
    Text,     // a string, the empty one included
};

struct Required {
    std::string_view key;
    std::string_view member;  // "" for a top-level key; else the key inside the object `key`
    Kind kind;
    std::string_view missing;  // the 400 text
    // When set, required only while the top-level text `only_if_key` is exactly `only_if_text`.
    std::string_view only_if_key = {};
    std::string_view only_if_text = {};
};

struct Section {
    std::string_view word;         // in the paths and the reply texts
    std::string_view get_target;   // log target of the read
    std::string_view save_target;  // log target of the save
    std::span<const Required> required;  // tested in this order
};

extern const Section kInput;
extern const Section kPlayback;
extern const Section kRecord;
extern const Section kNvr;
extern const Section kTranscode;
extern const Section kSnapshot;

// The text of the first required property that `body` lacks, or nullopt when all are present.
std::optional<std::string_view> first_missing(const boost::json::value& body, const Section& s);

// GET and POST of /v1/apps/{app_name}/<word>/setting, against the request's configuration server.
net::Task<net::Response> get(net::Request& req, const Section& s);
net::Task<net::Response> save(net::Request& req, const Section& s);

// The route handlers of `s`, one of the constants above.
net::Handler get_route(const Section& s);
net::Handler save_route(const Section& s);

}  // namespace zeri::rs::app
