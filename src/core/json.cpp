// JSON layer: printers, strict parser, editing helpers and atomic file writes.
#include "core/json.h"

#include <boost/json/basic_parser_impl.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include "core/json_events.h"
#include "util/files.h"
#include "util/utf8.h"

namespace zeri::core::json {

namespace detail {

// Prints the fewest digits that read back as the same double. Exponents from -5 to 15 are written
// out in plain notation, others in scientific. JSON has no NaN or infinity, so these become null.
std::string format_double(double d) {
    if (!std::isfinite(d)) return "null";
    // Scientific shortest form gives us the round-trip digits and the decimal exponent apart.
    char buf[64];
    // 123.5 arrives as "1.235e+02", from which the code below takes the digits "1235" and the
    // exponent 2 and prints "123.5".
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view s(buf, res.ptr);
    std::string out;
    if (s.front() == '-') {
        out += '-';
        s.remove_prefix(1);
    }
    const auto epos = s.find('e');
    std::string digits(1, s[0]);
    // A single digit comes without a point, as in "5e+00", where `epos` is 1 and there is nothing
    // more to append.
    if (epos > 1) digits.append(s.substr(2, epos - 2));
    std::string_view exp_text = s.substr(epos + 1);
    // from_chars accepts a minus sign but no plus, so without this step "+02" would leave the
    // exponent at 0.
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    int exp = 0;
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);

    if (exp >= -5 && exp < 16) {
        if (exp < 0) {
            out += "0.";
            // 0.00001 has the exponent -5 and the digit "1": four zeros follow the point, then the
            // digit.
            out.append(static_cast<std::size_t>(-exp - 1), '0');
            out += digits;
        } else {
            const auto int_len = static_cast<std::size_t>(exp) + 1;
            if (digits.size() <= int_len) {
                out += digits;
                out.append(int_len - digits.size(), '0');
                // The ".0" keeps the number a double when it is read again; a bare "100" would
                // come back as an integer.
                out += ".0";
            } else {
                out.append(digits, 0, int_len);
                out += '.';
                out.append(digits, int_len);
            }
        }
    } else {
        // The digits "15" with the exponent 300 give "1.5e300", and a lone "1" with 16 gives
        // "1e16", without point or plus sign.
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        out += std::to_string(exp);
    }
    return out;
}

}  // namespace detail

// Appends `s` without the surrounding quotes. Characters that need no escape are copied a whole
// run at a time; bytes from 0x80 up count among them, so UTF-8 text passes through unchanged.
void escape_to(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::size_t run = 0;  // start of the pending run of characters written as they are
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xf];
        }
    }
    out.append(s.data() + run, s.size() - run);
}

namespace detail {

void quoted_to(std::string& out, std::string_view s) {
    out += '"';
    escape_to(out, s);
    out += '"';
}

void integer_to(std::string& out, std::int64_t i) {
    // The longest 64-bit integers take 20 characters, sign included, so the conversion can't run
    // out of room and its error code needs no check.
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, i).ptr);
}

void integer_to(std::string& out, std::uint64_t u) {
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, u).ptr);
}

}  // namespace detail

namespace {

void newline(std::string& out, int depth) {
    out += '\n';
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// Recurses once per nesting level. `depth` matters only for the indentation of the pretty form;
// members come out in the order the object holds them.
void write_value(std::string& out, const boost::json::value& v, bool pretty, int depth) {
    switch (v.kind()) {
        case boost::json::kind::null: out += "null"; break;
        case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
        case boost::json::kind::int64: detail::integer_to(out, v.get_int64()); break;
        case boost::json::kind::uint64: detail::integer_to(out, v.get_uint64()); break;
        case boost::json::kind::double_: out += detail::format_double(v.get_double()); break;
        case boost::json::kind::string: {
            const auto& s = v.get_string();
            detail::quoted_to(out, {s.data(), s.size()});
            break;
        }
        case boost::json::kind::array: {
            const auto& arr = v.get_array();
            // Written without a line break in the pretty form too, where the general path would
            // put the closing bracket on a line of its own.
            if (arr.empty()) {
                out += "[]";
                break;
            }
            out += '[';
            bool first = true;
            for (const auto& e : arr) {
                if (!first) out += ',';
                first = false;
                if (pretty) newline(out, depth + 1);
                write_value(out, e, pretty, depth + 1);
            }
            if (pretty) newline(out, depth);
            out += ']';
            break;
        }
        case boost::json::kind::object: {
            const auto& obj = v.get_object();
            if (obj.empty()) {
                out += "{}";
                break;
            }
            out += '{';
            bool first = true;
            for (const auto& kv : obj) {
                if (!first) out += ',';
                first = false;
                if (pretty) newline(out, depth + 1);
                detail::quoted_to(out, {kv.key().data(), kv.key().size()});
                out += pretty ? ": " : ":";
                write_value(out, kv.value(), pretty, depth + 1);
            }
            if (pretty) newline(out, depth);
            out += '}';
            break;
        }
    }
}

// Builds the value like Boost's own parser does, but sees every key as it arrives, so a
// repeated key can be refused (the DOM keeps only one of them), and re-reads doubles with
// from_chars so that they are correctly rounded.
class Handler : public detail::NumberEvents {
public:
    // Keyed: every key is remembered per object and a repeat stops the parse, naming it.
    // Counted: only the member count of each object is noted, in the order the objects end; the
    // DOM keeps one member per key, so an object with a repeat comes out smaller (see same_sizes).
    enum class Duplicates { Allowed, Keyed, Counted };

    explicit Handler(Duplicates mode) : mode_(mode) {}

  private:
    // Has to be declared before `st`, which receives its address: members are destroyed in reverse
    // order, so the stack is gone before its memory is.
    unsigned char stack_buf_[2048];  // the value stack's working memory for ordinary documents

  public:
    boost::json::value_stack st{boost::json::storage_ptr(), stack_buf_, sizeof stack_buf_};
    std::optional<std::string> duplicate;
    std::vector<std::size_t> object_sizes;

    bool on_object_begin(boost::json::error_code&) {
        // One set for each object still open, the innermost last. The same key in an outer and an
        // inner object is therefore no repeat.
        if (mode_ == Duplicates::Keyed) keys_.emplace_back();
        return true;
    }
    bool on_object_end(std::size_t n, boost::json::error_code&) {
        if (mode_ == Duplicates::Keyed) keys_.pop_back();
        if (mode_ == Duplicates::Counted) object_sizes.push_back(n);
        // The stack holds the members' keys and values at this point; the call replaces the last
        // `n` pairs with one object. A repeated key is dropped here without an error, which is why
        // the count is noted beforehand.
        st.push_object(n);
        return true;
    }
    bool on_array_begin(boost::json::error_code&) { return true; }
    bool on_array_end(std::size_t n, boost::json::error_code&) {
        st.push_array(n);
        return true;
    }
    bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        if (mode_ == Duplicates::Keyed) key_buf_.append(s.data(), s.size());
        st.push_chars(s);
        return true;
    }
    bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code& ec) {
        if (mode_ == Duplicates::Keyed) {
            key_buf_.append(s.data(), s.size());
            // The set keeps its own copy, so the buffer can be reused for the next key. On a
            // repeat the buffer moves into `duplicate`, because the error code alone can't say
            // which key it was.
            if (!keys_.back().insert(key_buf_).second) {
                duplicate = std::move(key_buf_);
                key_buf_.clear();
                ec = boost::json::error::syntax;
                return false;
            }
            key_buf_.clear();
        }
        st.push_key(s);
        return true;
    }
    bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        st.push_chars(s);
        return true;
    }
    bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        st.push_string(s);
        return true;
    }
    bool on_int64(std::int64_t i, boost::json::string_view, boost::json::error_code&) {
        integer_read();
        st.push_int64(i);
        return true;
    }
    bool on_uint64(std::uint64_t u, boost::json::string_view, boost::json::error_code&) {
        integer_read();
        st.push_uint64(u);
        return true;
    }
    bool on_double(double d, boost::json::string_view s, boost::json::error_code& ec) {
        if (!double_read(d, s, ec)) return false;
        st.push_double(d);
        return true;
    }
    bool on_bool(bool b, boost::json::error_code&) {
        st.push_bool(b);
        return true;
    }
    bool on_null(boost::json::error_code&) {
        st.push_null();
        return true;
    }

private:
    Duplicates mode_;
    std::vector<std::unordered_set<std::string>> keys_;
    std::string key_buf_;
};

std::string position(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    std::size_t line = 1, col = 1;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            col = 1;
        } else {
            ++col;
        }
    }
    return fmt::format(" at line {} column {}", line, col);
}

// Walks the objects in the order their ends were parsed; any difference means a repeated key.
bool same_sizes(const boost::json::value& v, const std::vector<std::size_t>& sizes, std::size_t& next) {
    // Children are compared before the object that holds them, because an inner object's end is
    // parsed before the outer one's. Scalars have no recorded size and pass.
    if (const auto* arr = v.if_array()) {
        for (const auto& e : *arr)
            if (!same_sizes(e, sizes, next)) return false;
        return true;
    }
    if (const auto* obj = v.if_object()) {
        for (const auto& kv : *obj)
            if (!same_sizes(kv.value(), sizes, next)) return false;
        // {"a":{"b":1,"b":2}} records the sizes 2 and 1. The inner object was built with one
        // member, so the first comparison already fails.
        if (next >= sizes.size() || sizes[next] != obj->size()) return false;
        ++next;
    }
    return true;
}

using Duplicates = Handler::Duplicates;

// One pass over the whole text. Refusals and exceptions, such as running out of memory, both come
// back as error text, so callers have a single way of failing to handle.
std::expected<boost::json::value, std::string> parse_mode(std::string_view text, Duplicates mode,
                                                          const boost::json::storage_ptr& sp) {
    try {
        boost::json::basic_parser<Handler> p(detail::strict_options(), mode);
        // Must come before the first byte is parsed, since the values are allocated from `sp` as
        // they are built. If `sp` doesn't own its resource, the result must be dropped before that
        // resource is.
        p.handler().st.reset(sp);
        boost::json::error_code ec;
        // The false says that no more text follows, so a document that breaks off is an error
        // instead of a wait for the rest.
        const auto n = p.write_some(false, text.data(), text.size(), ec);
        if (auto why = detail::refusal(p.handler().duplicate, ec, [&] { return position(text, n); }))
            return std::unexpected(std::move(*why));
        // The parser stops after one complete value without an error, so a second value or stray
        // text shows only in the count of bytes it took.
        if (n < text.size()) return std::unexpected(std::string("trailing characters"));
        boost::json::value v = p.handler().st.release();
        if (mode == Duplicates::Counted) {
            std::size_t next = 0;
            const auto& sizes = p.handler().object_sizes;
            // Both tests are needed. {"a":{"x":1},"a":5} records 1 and 2; the object that remains
            // has one member and matches the first size, and only the size left over gives the
            // repeat away.
            if (!same_sizes(v, sizes, next) || next != sizes.size())
                return std::unexpected(std::string("repeated key"));  // replaced by the keyed pass
        }
        return v;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::expected<boost::json::value, std::string> parse_with(std::string_view text, bool refuse_duplicates,
                                                          const boost::json::storage_ptr& sp = {}) {
    if (!refuse_duplicates) return parse_mode(text, Duplicates::Allowed, sp);
    // Counting is cheap; only a document that fails is parsed again, key by key, to report the
    // same first fault the keyed pass meets.
    if (auto v = parse_mode(text, Duplicates::Counted, sp)) return v;
    // This pass decides the outcome: its error, with the key's name if there is one, replaces the
    // one from the counting pass.
    return parse_mode(text, Duplicates::Keyed, sp);
}

}  // namespace

std::string pretty(const boost::json::value& v) {
    std::string out;
    write_value(out, v, true, 0);
    return out;
}

std::string compact(const boost::json::value& v) {
    std::string out;
    write_value(out, v, false, 0);
    return out;
}

// Adds to what `out` already holds, so a caller can build a larger text around the value without a
// temporary string.
void compact_to(std::string& out, const boost::json::value& v) { write_value(out, v, false, 0); }

std::expected<boost::json::value, std::string> parse_strict(std::string_view text) { return parse_with(text, true); }

std::expected<boost::json::value, std::string> parse_strict(std::string_view text, const boost::json::storage_ptr& sp) {
    return parse_with(text, true, sp);
}

// Accepts repeated keys, of which the last one's value is kept. parse_strict refuses such a
// document.
std::expected<boost::json::value, std::string> parse(std::string_view text) { return parse_with(text, false); }

namespace detail {

// Wording for a message about a value of the wrong type. Scalars are shown with their value,
// strings quoted and escaped as in JSON, while arrays and objects are named by kind only, so the
// message doesn't grow with them.
std::string describe_unexpected(const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::null: return "null";
        case boost::json::kind::bool_: return fmt::format("boolean `{}`", v.get_bool());
        case boost::json::kind::int64: return fmt::format("integer `{}`", v.get_int64());
        case boost::json::kind::uint64: return fmt::format("integer `{}`", v.get_uint64());
        case boost::json::kind::double_: return fmt::format("floating point `{}`", format_double(v.get_double()));
        case boost::json::kind::string: return "string " + compact(v);
        case boost::json::kind::array: return "sequence";
        case boost::json::kind::object: return "map";
    }
    return "value";
}

// Goes on from `q`, a byte inside the string that needs a closer look. A string with an escape is
// refused, because the result is a view into the text itself and can't hold an unescaped copy. On
// failure `p_` stays where it was.
bool QuickReader::string_rest(std::string_view& s, const char* q) {
    for (;;) {
        if (q == end_) return false;
        if (*q == '"') break;
        // A backslash or a control character, or else the lead of a multi-byte sequence, which
        // stays as it is if it is well formed.
        if (static_cast<unsigned char>(*q) < 0x80) return false;
        const std::size_t n = util::utf8_sequence_length(q, end_);
        if (n == 0) return false;
        q = plain_end(q + n);
    }
    // `p_` still stands on the opening quote. The view excludes both quotes and is valid only as
    // long as the text being read.
    const char* begin = p_ + 1;
    s = std::string_view(begin, static_cast<std::size_t>(q - begin));
    p_ = q + 1;
    return true;
}

// Reads the first byte without a check, so `p_` must not be at the end. It moves past the number
// only on success.
bool QuickReader::integer(std::int64_t& i) {
    const char* q = p_;
    const bool negative = *q == '-';
    if (negative) ++q;
    const char* digits = q;
    std::uint64_t n = 0;
    // The cast turns characters below '0' into large values: '/' minus '0' is -1 and becomes 255,
    // so one comparison covers both ends of the range.
    while (q != end_ && static_cast<unsigned char>(*q - '0') < 10) {
        // A very long run of digits wraps around here, which is defined for unsigned numbers, and
        // the length check below then refuses it.
        n = n * 10 + static_cast<unsigned>(*q - '0');
        ++q;
    }
    const auto len = q - digits;
    // 18 digits always fit an int64; "-0" and fractions and exponents go the ordinary way.
    if (len == 0 || len > 18) return false;
    // "007" is not valid JSON, and "-0" would lose its sign as an integer.
    if (*digits == '0' && (len > 1 || negative)) return false;
    if (q != end_ && (*q == '.' || *q == 'e' || *q == 'E')) return false;
    i = negative ? -static_cast<std::int64_t>(n) : static_cast<std::int64_t>(n);
    p_ = q;
    return true;
}

// Kinds other than true and false are compared with "null". What follows the word is not looked
// at: in "[nullx]" the word matches, and build() then refuses the x, where it expects a comma or a
// bracket.
bool QuickReader::literal(Kind k) {
    const std::string_view word = k == Kind::true_ ? "true" : k == Kind::false_ ? "false" : "null";
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
}

// A rough count of the members or elements that follow the comma at p_ in the container at
// hand, so that it is made at its final size; a wrong count on a broken text costs only memory,
// the build refuses the text anyway.
std::size_t QuickReader::count_rest() const {
    // In {"a":1,"b":2,"c":3} the first comma stands at `p_`. Counting it and the next gives 2, and
    // the caller reserves 1 + 2 places.
    int depth = 0;
    std::size_t commas = 0;
    for (const char* q = p_; q != end_; ++q) {
        switch (*q) {
            case '"':
                // Strings are stepped over so that commas and brackets inside them don't count. A
                // backslash ends the count early, since build() will refuse that string anyway.
                ++q;
                while (q != end_ && *q != '"' && *q != '\\') ++q;
                if (q == end_ || *q == '\\') return commas;
                break;
            case '{':
            case '[': ++depth; break;
            case '}':
            case ']':
                // A closing bracket at depth 0 belongs to the container being counted, so its
                // members end here.
                if (depth-- == 0) return commas;
                break;
            case ',':
                if (depth == 0) ++commas;
                break;
            default: break;
        }
    }
    return commas;
}

// Reads one value at `p_` into `out` and leaves `p_` just behind it. After false, `out` may be
// half built and `p_` may have moved, so the caller has to discard both.
bool QuickReader::build(boost::json::value& out, int depth) {
    if (p_ == end_) return false;
    switch (const Kind k = peek()) {
        case Kind::string: {
            std::string_view s;
            if (!string(s)) return false;
            // Copies the characters, so the value doesn't depend on the text afterwards.
            out.emplace_string().assign(s.data(), s.size());
            return true;
        }
        case Kind::integer: {
            std::int64_t i = 0;
            if (!integer(i)) return false;
            out = i;
            return true;
        }
        case Kind::true_:
        case Kind::false_:
            if (!literal(k)) return false;
            out = k == Kind::true_;
            return true;
        case Kind::null:
            if (!literal(k)) return false;
            out = nullptr;
            return true;
        case Kind::object: {
            // Bounds the recursion, and with it the use of the stack. The outermost container has
            // depth 0, so kMaxDepth containers may be nested and one more is refused.
            if (depth >= kMaxDepth) return false;
            auto& obj = out.emplace_object();
            p_ = skip_blanks(p_ + 1);
            if (p_ != end_ && *p_ == '}') {
                ++p_;
                return true;
            }
            for (;;) {
                std::string_view key;
                // Also reached after a comma, so the trailing comma in {"a":1,} is refused: a
                // quote has to follow, not a brace.
                if (p_ == end_ || *p_ != '"' || !string(key)) return false;
                p_ = skip_blanks(p_);
                if (p_ == end_ || *p_ != ':') return false;
                p_ = skip_blanks(p_ + 1);
                // peek() needs a byte to look at, so the end is ruled out first.
                if (p_ == end_) return false;
                const boost::json::string_view name(key.data(), key.size());
                if (peek() == Kind::string) {
                    // The common member made at once; the insert itself refuses a repeated key.
                    std::string_view s;
                    if (!string(s) || !obj.emplace(name, boost::json::string_view(s.data(), s.size())).second)
                        return false;
                } else {
                    // Puts a null in place and builds over it, which spares a move of the finished
                    // value. For a repeated key the iterator leads to the earlier member, and
                    // `fresh` keeps that one from being overwritten.
                    auto [it, fresh] = obj.emplace(name, nullptr);
                    if (!fresh || !build(it->value(), depth + 1)) return false;
                }
                p_ = skip_blanks(p_);
                if (p_ == end_) return false;
                if (*p_ == '}') {
                    ++p_;
                    return true;
                }
                if (*p_ != ',') return false;
                // The first member alone needs no count: the first insert makes room for one.
                if (obj.size() == 1) obj.reserve(1 + count_rest());
                p_ = skip_blanks(p_ + 1);
            }
        }
        case Kind::array: {
            if (depth >= kMaxDepth) return false;
            auto& arr = out.emplace_array();
            p_ = skip_blanks(p_ + 1);
            if (p_ != end_ && *p_ == ']') {
                ++p_;
                return true;
            }
            for (;;) {
                // The reference to the new element stays good during the call, because nothing is
                // added to this array until the call returns.
                if (!build(arr.emplace_back(nullptr), depth + 1)) return false;
                p_ = skip_blanks(p_);
                if (p_ == end_) return false;
                if (*p_ == ']') {
                    ++p_;
                    return true;
                }
                if (*p_ != ',') return false;
                if (arr.size() == 1) arr.reserve(1 + count_rest());
                p_ = skip_blanks(p_ + 1);
            }
        }
        case Kind::other: return false;
    }
    return false;
}

// Consumes the value of a key the caller doesn't know, with `p_` on the value's first byte. A key
// met before is refused, and so is one more than kMaxUnknown, which also keeps the search below
// short.
bool QuickReader::skip_unknown(std::string_view key) {
    for (std::size_t i = 0; i < unknown_count_; ++i)
        if (unknown_[i] == key) return false;
    if (unknown_count_ == kMaxUnknown) return false;
    unknown_[unknown_count_++] = key;
    switch (const Kind k = peek()) {
        case Kind::string: {
            std::string_view s;
            return string(s);
        }
        case Kind::integer: {
            std::int64_t i = 0;
            return integer(i);
        }
        case Kind::true_:
        case Kind::false_:
        case Kind::null: return literal(k);
        case Kind::object:
        case Kind::array: {
            // Rare: made and dropped, which checks it like a field's value.
            boost::json::value v;
            return build(v, 0);
        }
        case Kind::other: return false;
    }
    return false;
}


}  // namespace detail

bool remove_key(boost::json::object& obj, std::string_view key) {
    // Boost's erase fills the gap with the last member, which is the order stored documents keep.
    auto it = obj.find(boost::json::string_view(key.data(), key.size()));
    if (it == obj.end()) return false;
    // Removing "b" from a, b, c, d leaves a, d, c.
    obj.erase(it);
    return true;
}

// Sets the value at the end of a path of keys. Missing or null steps become objects: the path a, b
// with the value 1 turns {"a":null} into {"a":{"b":1}}. Another kind of value on the way gives
// false, and the root is then unchanged, since inside a newly made object the remaining steps are
// missing and can't fail.
bool set_path(boost::json::object& root, std::initializer_list<std::string_view> path, boost::json::value v) {
    if (path.size() == 0) return false;
    boost::json::object* obj = &root;
    auto last = path.end() - 1;
    for (auto it = path.begin(); it != last; ++it) {
        const boost::json::string_view key(it->data(), it->size());
        auto found = obj->find(key);
        if (found == obj->end()) found = obj->emplace(key, boost::json::object()).first;
        auto& next = found->value();
        if (next.is_null()) next = boost::json::object();
        if (!next.is_object()) return false;
        // The pointer stays valid, because from here on only the contents of this inner object
        // change, not the objects around it.
        obj = &next.get_object();
    }
    (*obj)[boost::json::string_view(last->data(), last->size())] = std::move(v);
    return true;
}

// For "a.json", process 812 and count 3 this is ".a.json.tmp.812.3". temp_name_owner takes the
// same form apart, so the two have to change together.
std::string temp_name(std::string_view file_name, long pid, std::uint64_t n) {
    return fmt::format(".{}.tmp.{}.{}", file_name, pid, n);
}

std::string fresh_temp_name(std::string_view file_name) {
    // The count keeps names apart between the threads of a process, and the process id keeps them
    // apart between processes that run at the same time.
    static std::atomic<std::uint64_t> counter{0};
    return temp_name(file_name, ::getpid(), ++counter);
}

std::filesystem::path temp_path_beside(const std::filesystem::path& path) {
    // The temporary file has to be in the target's directory, because rename can't move a file to
    // another file system. A bare file name has an empty parent path, hence the ".".
    const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    return dir / fresh_temp_name(path.filename().string());
}

// Gives the process id inside a name made by temp_name, or nothing for other names. In
// ".a.json.tmp.812.3" the last dot cuts off the count 3 and the one before it the id 812; what
// remains must end in ".tmp".
std::optional<long> temp_name_owner(std::string_view name) {
    // read from the end: the file name in the middle may hold ".tmp." itself
    const auto all_digits = [](std::string_view s) {
        // 20 digits are the most a 64-bit count can have.
        return !s.empty() && s.size() <= 20 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (name.size() < 2 || name.front() != '.') return std::nullopt;
    const auto last_dot = name.rfind('.');
    if (last_dot == std::string_view::npos || !all_digits(name.substr(last_dot + 1))) return std::nullopt;
    const auto rest = name.substr(0, last_dot);
    const auto pid_dot = rest.rfind('.');
    if (pid_dot == std::string_view::npos) return std::nullopt;
    const auto pid_text = rest.substr(pid_dot + 1);
    // `pid_dot` is also the length of what stands before the id: 6 in ".a.tmp.7.1", which is just
    // enough, and 5 in "..tmp.7.1", which is refused because the file name is empty.
    constexpr std::string_view kTmp = ".tmp";
    // "." + at least one character of the file name + ".tmp"
    if (!all_digits(pid_text) || pid_text.size() > 10 || !rest.substr(0, pid_dot).ends_with(kTmp) ||
        pid_dot < 1 + 1 + kTmp.size())
        return std::nullopt;
    long pid = 0;
    auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
    if (ec != std::errc() || end != pid_text.data() + pid_text.size() || pid <= 0) return std::nullopt;
    return pid;
}

// Writes the bytes to a temporary file and renames it over `path`. Whoever opens `path` meanwhile
// finds the old content or the new, not a part of it, and after an error the old file is still in
// place.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
    const auto tmp = temp_path_beside(path);
    // The error number is passed in as an argument, so it is read before unlink can change errno.
    const auto fail = [&](std::string_view what, int err) -> std::expected<void, std::string> {
        ::unlink(tmp.c_str());
        return std::unexpected(fmt::format("{} {}: {}", what, path.string(), std::strerror(err)));
    };

    // O_EXCL refuses a name that already exists instead of writing into that file. This failure
    // doesn't go through `fail`, which would delete a file this call didn't create.
    util::Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd) return std::unexpected(fmt::format("cannot create a file beside {}: {}", path.string(), std::strerror(errno)));
    // A replaced file keeps its permissions; a new one gets 0666 less the umask.
    struct stat st {};
    // fchmod is not subject to the umask, unlike the mode given to open. The mask leaves out the
    // file type bits that st_mode also carries.
    if (::stat(path.c_str(), &st) == 0) ::fchmod(fd.get(), st.st_mode & 07777);

    std::size_t done = 0;
    // write may take fewer bytes than it is offered, so the rest is offered again. With no bytes
    // at all the loop is skipped and the file becomes empty.
    while (done < bytes.size()) {
        const auto n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("cannot write", errno);
        }
        done += static_cast<std::size_t>(n);
    }
    // Closed before the rename, because some file systems report a failed write only at close.
    // Checked later, the good file would already have been replaced.
    if (!fd.close()) return fail("cannot write", errno);
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("cannot replace", errno);
    return {};
}

// Hands out one mutex per path, not yet locked, for callers that read, change and rewrite a file;
// write_file_atomic doesn't take it itself. Entries are not removed and the mutexes live on the
// heap, so the reference stays valid when the map grows.
std::mutex& file_mutex(const std::filesystem::path& path) {
    static std::mutex guard;
    static std::unordered_map<std::string, std::unique_ptr<std::mutex>> mutexes;
    std::error_code ec;
    auto abs = std::filesystem::absolute(path, ec);
    // "./x/../b.json" and "b.json" get the same mutex. Symbolic links are not resolved, so a file
    // reached through a link counts as a different one.
    const auto key = (ec ? path : abs).lexically_normal().string();
    // Held only for the lookup, so waiting for one file's mutex doesn't hold up users of other
    // files.
    std::lock_guard lock(guard);
    auto& m = mutexes[key];
    if (!m) m = std::make_unique<std::mutex>();
    return *m;
}

// Loads a whole JSON file and separates a file that can't be read as text from one whose text is
// no JSON, so that callers can treat the two differently. Repeated keys are accepted, as parse()
// accepts them.
std::expected<boost::json::value, DocumentError> read_document(const std::filesystem::path& path) {
    auto text = util::read_file_text(path);
    if (!text) return std::unexpected(DocumentError{DocumentError::Unreadable, std::move(text.error().text)});
    // Read as text first, as everywhere else: bytes that are no UTF-8 make the file unreadable,
    // not an error of its JSON.
    if (!util::is_valid_utf8(*text))
        return std::unexpected(DocumentError{DocumentError::Unreadable, "stream did not contain valid UTF-8"});
    auto doc = parse(*text);
    if (!doc) return std::unexpected(DocumentError{DocumentError::NotJson, std::move(doc.error())});
    return std::move(*doc);
}

}  // namespace zeri::core::json
