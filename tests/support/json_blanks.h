// A JSON text without the blanks between its tokens: a list streamed while one of its steps was
// slow (on a busy machine, any step) carries blanks between its items that kept the reply alive,
// and is the same list as the one without them.
#pragma once
#include <string>
#include <string_view>

namespace zeri::test {

// `text` without the white space between its tokens; what is inside a string stays as it is,
// escaped quotes and backslashes included.
inline std::string unblanked(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_string = false, escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            continue;
        }
        out += c;
    }
    return out;
}

}  // namespace zeri::test
