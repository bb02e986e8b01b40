// Percent decoding of paths and queries. Against Boost.URL: a text it reads as valid percent
// encoding decodes the same with us, and a query it reads splits into the same pairs. Encoding
// then decoding gives the text back, and the query pairs read into a record that, written as
// JSON, reads back.
#include <boost/url/parse_query.hpp>
#include <boost/url/params_view.hpp>
#include <boost/url/pct_string_view.hpp>
#include <fmt/format.h>

#include "core/json.h"
#include "fuzz.h"
#include "net/url.h"
#include "util/utf8.h"

using namespace zeri;
using fuzz::escaped;

namespace zeri::fuzz {

struct Query {
    std::string name;
    std::optional<std::uint16_t> port;
    std::optional<std::int64_t> delta;
    std::optional<bool> on;
    std::optional<double> ratio;
    std::optional<std::string> note;
};

}  // namespace zeri::fuzz

ZERI_JSON_DESCRIBE(zeri::fuzz::Query, name, port, delta, on, ratio, note);

namespace {

bool only_unreserved_or_escapes(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~') continue;
        if (c != '%' || i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
            return false;
        i += 2;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in = fuzz::as_text(data, size);
    const std::string decoded = net::percent_decode(in);
    FUZZ_CHECK(decoded.size() <= in.size());
    FUZZ_CHECK(net::percent_decode(in, true).size() == decoded.size());

    if (auto pct = boost::urls::make_pct_string_view(in)) {
        std::string theirs;
        pct->decode({}, boost::urls::string_token::assign_to(theirs));
        FUZZ_CHECK(theirs == decoded, fmt::format("{}\nours: {}\nboost: {}", escaped(in), escaped(decoded), escaped(theirs)));
    }

    for (const std::string& encoded : {net::encode_segment(in), net::encode_query_value(in)}) {
        FUZZ_CHECK(only_unreserved_or_escapes(encoded), escaped(encoded));
        FUZZ_CHECK(net::percent_decode(encoded) == in, escaped(in));
        FUZZ_CHECK(net::percent_decode(encoded, true) == in, escaped(in));
    }

    const auto pairs = net::parse_query(in);
    // Boost 1.81's parse_query measures its text with strlen: it is given a terminated copy.
    const std::string terminated(in);
    if (boost::urls::parse_query(terminated)) {
        boost::urls::encoding_opts opt;
        opt.space_as_plus = true;
        std::vector<std::pair<std::string, std::string>> theirs;
        for (const auto& p : boost::urls::params_view(terminated, opt))
            if (!p.key.empty() || p.has_value) theirs.emplace_back(p.key, p.value);
        FUZZ_CHECK(theirs == pairs, escaped(in));
    }
    // Query values are bytes, kept as decoded; only UTF-8 ones can go into a JSON text.
    const bool utf8 = std::ranges::all_of(pairs, [](const auto& p) { return util::is_valid_utf8(p.second); });
    if (auto rec = json::read_query_record<fuzz::Query>(pairs); rec && utf8) {
        const auto back = json::read_record<fuzz::Query>(json::compact(json::write_record(*rec)));
        FUZZ_CHECK(back.has_value(), fmt::format("{}: {}", escaped(in), back ? "" : back.error()));
    }
    return 0;
}
