// The reply record every HTTP interface sends for an outcome or a failure: {"code":..,"message":..}.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/json.h"

namespace zeri::core {

struct SimpleMessage {
    std::uint16_t code = 0;
    std::string message;
};

// Exactly {"code":409,"message":"abc"}: code first, no blanks, UTF-8 written raw.
std::string write_simple_message(const SimpleMessage& m);
// An object with "code" (0..65535) and "message" (string), each once, in any order, other keys
// skipped; or the array [code, message]. Anything after the value is refused.
std::expected<SimpleMessage, std::string> read_simple_message(std::string_view text);

}  // namespace zeri::core

ZERI_JSON_DESCRIBE_POSITIONAL(zeri::core::SimpleMessage, code, message);
