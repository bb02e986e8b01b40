// Inputs a handler declares, read before it acts; the error side is the refusal to send as is.
#pragma once
#include <boost/json.hpp>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "core/json.h"
#include "net/http.h"
#include "net/url.h"

namespace zeri::net {

inline constexpr std::size_t kTextBodyLimit = 262'144;
inline constexpr std::size_t kJsonBodyLimit = 2'097'152;

// The refusals, short plain texts.
Response refuse_query(std::string_view description);  // 400 "Query deserialize error: ..."
Response refuse_json(std::string_view description);   // 400 "Json deserialize error: ..."
Response refuse_content_type();                       // 400 "Content type error"
Response refuse_too_large(std::size_t limit);         // 413

// Media type of the request without parameters, lower-cased ("" when there is no Content-Type).
std::string media_type(const Request& req);
// A parameter of a header value such as `text/plain; charset="utf-8"` (name without case), unquoted.
// `backslash_escapes` false for multipart heads, where browsers send backslashes as they are.
std::optional<std::string> header_param(std::string_view header_value, std::string_view name,
                                        bool backslash_escapes = true);
// A parameter of the Content-Type header (name compared without case), unquoted.
std::optional<std::string> content_type_param(const Request& req, std::string_view name);
// application/json, or any subtype ending in "+json"; parameters allowed.
bool is_json_content_type(const Request& req);

// The body as UTF-8 text, decoded from the charset its Content-Type names (UTF-8 when none).
// Over 262,144 bytes: 413; invalid in its charset or an unknown charset: 400.
std::expected<std::string, Response> text_body(const Request& req);

// Any JSON document: content type must be JSON (400), at most 2 MiB (413), strict JSON (400).
std::expected<boost::json::value, Response> json_value(const Request& req);

// The checks of json_value before the body is read: content type and size.
std::expected<void, Response> check_json_request(const Request& req);

template <class T>
std::expected<T, Response> json_body(const Request& req) {
    // One result object, filled where it lies: the record is never moved.
    std::expected<T, Response> out{std::in_place};
    if (auto ok = check_json_request(req); !ok)
        out = std::unexpected(std::move(ok.error()));
    else if (auto err = json::read_record_into<T>(std::string_view(req.body), *out))
        out = std::unexpected(refuse_json(*err));
    return out;
}

template <class T>
std::expected<T, Response> query_record(const Request& req) {
    auto rec = json::read_query_record<T>(parse_query(req.query));
    if (!rec) return std::unexpected(refuse_query(rec.error()));
    return std::move(*rec);
}

}  // namespace zeri::net
