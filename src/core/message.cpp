/*
 * Turns the reply record into compact JSON text and back, by the description in its header.
 */
#include "core/message.h"

namespace zeri::core {

std::string write_simple_message(const SimpleMessage& m) { return json::compact(json::write_record(m)); }

std::expected<SimpleMessage, std::string> read_simple_message(std::string_view text) {
    return json::read_record<SimpleMessage>(text);
}

}  // namespace zeri::core
