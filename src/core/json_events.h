// What the strict parser and the compact stream share over Boost's event parser: the limits, the
// events both ignore, the re-read of doubles and the words of a refusal.
#pragma once
#include <boost/json/basic_parser.hpp>
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <optional>
#include <string>

namespace zeri::core::json::detail {

inline boost::json::parse_options strict_options() {
    boost::json::parse_options opt;
    opt.max_depth = 128;
    return opt;
}

// Base of a handler: no limits of its own, comments ignored, and a number's text kept so that a
// double is read again from it, correctly rounded.
class NumberEvents {
public:
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

    bool on_document_begin(boost::json::error_code&) { return true; }
    bool on_document_end(boost::json::error_code&) { return true; }
    bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }
    bool on_number_part(boost::json::string_view s, boost::json::error_code&) {
        number_.append(s.data(), s.size());
        return true;
    }

protected:
    // An integer ends the number: its text is not needed.
    void integer_read() { number_.clear(); }
    // The double Boost read as `d`, ending in `s`, read again from its whole text; false with `ec`
    // set beyond the double range, where Boost gives an infinity that no JSON text can hold (it
    // would be written back as null).
    bool double_read(double& d, boost::json::string_view s, boost::json::error_code& ec) {
        number_.append(s.data(), s.size());
        double exact = 0;
        auto res = std::from_chars(number_.data(), number_.data() + number_.size(), exact);
        if (res.ec == std::errc{} && res.ptr == number_.data() + number_.size()) d = exact;
        number_.clear();
        if (std::isfinite(d)) return true;
        ec = boost::json::error::exponent_overflow;
        return false;
    }

private:
    std::string number_;
};

// The words for a parse that stopped: the repeated key, a text cut short, or the parser's fault
// followed by where(), which says where it met it. Nullopt when it did not stop.
template <class Where>
std::optional<std::string> refusal(const std::optional<std::string>& duplicate, boost::json::error_code ec,
                                   Where where) {
    if (duplicate) return fmt::format("duplicate field `{}`", *duplicate);
    if (ec == boost::json::error::incomplete) return std::string("EOF while parsing a value");
    if (ec == boost::json::error::exponent_overflow) return "number out of range" + where();
    if (ec) return ec.message() + where();
    return std::nullopt;
}

}  // namespace zeri::core::json::detail
