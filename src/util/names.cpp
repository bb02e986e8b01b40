/*
 * Accepts or refuses a name as one path segment, cheap checks first and the UTF-8 scan last.
 */
#include "util/names.h"

#include "util/utf8.h"

namespace zeri::util {

bool is_valid_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxNameBytes || name == "." || name == "..") return false;
    // Unsigned, because UTF-8 bytes from 0x80 up could otherwise be negative and fail the control
    // character test.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
    return is_valid_utf8(name);
}

}  // namespace zeri::util
