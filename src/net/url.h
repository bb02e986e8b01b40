// Percent-encoding for outgoing URLs and decoding of incoming query strings.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/text.h"

namespace zeri::net {

// Encodes everything but the unreserved characters (A-Z a-z 0-9 - . _ ~), so ordinary names
// give identical URLs and "/", "?", "#", "&", blanks can never change the URL's shape.
std::string encode_segment(std::string_view s);
std::string encode_query_value(std::string_view s);
// Decodes %XX escapes; `plus_as_space` for form-style query strings. Invalid escapes stay as written.
using util::percent_decode;
// Splits "a=1&b=2" into decoded pairs, in order; a key without "=" has the empty value.
// Form-style: "+" decodes to a blank; empty pieces ("a=1&&b=2") are skipped.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

}  // namespace zeri::net
