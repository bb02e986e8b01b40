// A JSON text without the blanks between its tokens: a list streamed while one of its steps was
// slow (on a busy machine, any step) carries blanks between its items that kept the reply alive,
// and is the same list as the one without them.
#pragma once
#include <string>
#include <string_view>

namespace zeri::test {

// Calls `f(c, between)` for each character of `text`: `between` is true for one between tokens,
// false for one of a string (its quotes, escapes and blanks included).
template <class F>
void walk_json_text(std::string_view text, F&& f) {
    bool in_string = false, escaped = false;
    for (const char c : text) {
        if (!in_string) {
            in_string = c == '"';
            f(c, !in_string);
            continue;
        }
        f(c, false);
        if (escaped)
            escaped = false;
        else if (c == '\\')
            escaped = true;
        else if (c == '"')
            in_string = false;
    }
}

// `text` without the white space between its tokens; what is inside a string stays as it is,
// escaped quotes and backslashes included.
inline std::string unblanked(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    walk_json_text(text, [&out](char c, bool between) {
        if (!between || (c != ' ' && c != '\t' && c != '\n' && c != '\r')) out += c;
    });
    return out;
}

}  // namespace zeri::test
