/*
 * Splits, upper-cases, escapes and percent-codes text, holding no state between calls. split() and
 * UpperCased keep views of the caller's characters, so that text must outlive their results; the
 * other functions return strings of their own. UpperCased decides once, when made, whether its
 * word is pure ASCII, and hands other words to to_upper().
 */
#include "util/text.h"

#include <algorithm>

#include <cstdint>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "util/ascii.h"
#include "util/utf8.h"

namespace zeri::util {

std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        // A separator at the very end leaves `start` equal to text.size(), where substr() still
        // gives an empty piece: "a," yields "a" and "".
        const std::size_t at = text.find(sep, start);
        if (at == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

std::string to_upper(std::string_view text) {
    // Plain ASCII (every protocol word) needs no Unicode tables.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return out;
    }
    // fromUTF8 would replace malformed bytes with U+FFFD, so such text is returned before ICU sees
    // it.
    if (!is_valid_utf8(text)) return std::string(text);
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    u.toUpper(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

UpperCased::UpperCased(std::string_view text) : ascii_(text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii_ = {};
            other_ = to_upper(text);
            return;
        }
}

// `upper` must already be upper case, since only the stored word is folded: a word "play" matches
// "PLAY" but not "play".
bool UpperCased::is(std::string_view upper) const {
    if (other_) return *other_ == upper;
    if (ascii_.size() != upper.size()) return false;
    for (std::size_t i = 0; i < upper.size(); ++i) {
        const char c = ascii_[i];
        if ((c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c) != upper[i]) return false;
    }
    return true;
}

std::string escape_markup(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

std::string percent_decode(std::string_view text, bool plus_as_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Both digits must lie inside the text: for "%4", i + 2 equals the size, so the percent
        // sign is copied as it is.
        if (c == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // Decoded bytes are not looked at again, so "%2B" stays a plus even with
                // plus_as_space, and "%2541" gives "%41".
                out.push_back(static_cast<char>((hi << 4) | lo));
                i += 2;
                continue;
            }
        }
        out.push_back(plus_as_space && c == '+' ? ' ' : c);
    }
    return out;
}

std::string percent_encode(std::string_view text, std::string_view kept) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Unsigned, so that c >> 4 is an index from 0 to 15: byte 0xE9 becomes "%E9", where a negative
    // char would index outside kHex.
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved || kept.find(static_cast<char>(c)) != std::string_view::npos) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

}  // namespace zeri::util
