// What the console reads from a browser or from the REST server without a JSON reader of its
// own: page numbers, paged lists, log file names and the typed body checks. The first byte picks
// the reader; the rest is the input.
#include <fmt/format.h>

#include <charconv>

#include "core/json.h"
#include "fuzz.h"
#include "ws/body_checks.h"
#include "ws/page.h"
#include "ws/server/log_file_download.h"

using namespace zeri;
using fuzz::escaped;
namespace fw = ws;

namespace {

// A second, simple reading of a page number to hold ws::parse_page() against: one optional plus,
// then digits alone, up to 65535. "+007" gives 7; "", "+" and "65536" give nothing.
std::optional<std::uint16_t> reference_page(std::string_view t) {
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    // leading zeros may make the text long; the value alone decides
    while (t.size() > 1 && t.front() == '0') t.remove_prefix(1);
    unsigned long v = 0;
    // Only digits are left here, so from_chars reads them all and p needs no look; ec is set only
    // on overflow.
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

// The "path" row must stay required: the default case below dereferences that value without a
// test.
constexpr fw::Need kNeeds[] = {
    {"", "enable", fw::Type::Bool, "a"},
    {"http", "port", fw::Type::Port, "b"},
    {"", "path", fw::Type::AbsolutePath, "c"},
    {"", "host", fw::Type::Host, "d", true},
    {"", "n", fw::Type::Positive, "e", true},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view in = fuzz::as_text(data + 1, size - 1);
    switch (data[0] % 4) {
        case 0: {
            auto ours = ws::parse_page(in);
            FUZZ_CHECK(ours == reference_page(in), escaped(in));
            break;
        }
        case 1: {
            // rows, page and size from the input; every row lands on exactly one page
            const std::size_t n = in.size();
            // The byte also counts as the first row of the input. It gives sizes 0 to 39, where 0
            // asks for the default of 20.
            const std::uint16_t size_asked = size > 1 ? data[1] % 40 : 0;
            boost::json::array rows;
            // Each row holds its own index, so comparing with seen++ below catches a lost,
            // repeated or misplaced row.
            for (std::size_t i = 0; i < n; ++i) rows.emplace_back(i);
            std::size_t seen = 0;
            const std::uint64_t per = size_asked == 0 ? 20 : size_asked;
            // Rounds up: 45 rows at 20 a page give (45 + 19) / 20 = 3.
            const std::uint64_t pages = n == 0 ? 0 : (n + per - 1) / per;
            // An empty list still asks for page 1 once, so its totals are checked too.
            for (std::uint64_t p = 1; p <= std::max<std::uint64_t>(pages, 1); ++p) {
                auto out = zeri::ws::filter_by_page(rows, p, size_asked);
                FUZZ_CHECK(out.at("totalCount").to_number<std::uint64_t>() == n);
                FUZZ_CHECK(out.at("totalPage").to_number<std::uint64_t>() == pages);
                const auto& list = out.at("list").as_array();
                // With a single page n is at most per, which makes n the tighter bound.
                FUZZ_CHECK(list.size() <= (pages == 1 ? n : per));
                for (const auto& v : list) FUZZ_CHECK(v.to_number<std::uint64_t>() == seen++);
            }
            FUZZ_CHECK(seen == n, fmt::format("{} of {}", seen, n));
            auto past = zeri::ws::filter_by_page(rows, pages + 3, size_asked);
            // A page past the end is answered with the last one: of 3 pages, asking for 6 reports
            // 3. Without rows the page is 0.
            FUZZ_CHECK(past.at("page").to_number<std::uint64_t>() == (pages > 1 ? pages : pages == 1 ? 1 : 0));
            break;
        }
        case 2: {
            // Checked one way only: a refused name passes without comment, even if it looks
            // harmless.
            if (ws::server::log_file_download::is_log_name(in)) {
                FUZZ_CHECK(!in.empty() && in.find('/') == std::string_view::npos, escaped(in));
                FUZZ_CHECK(in.find("..") == std::string_view::npos && in != ".", escaped(in));
                // Unsigned, so that bytes from 0x80 up compare as large values, not as negative
                // ones below 0x20.
                for (unsigned char c : in) FUZZ_CHECK(c >= 0x20 && c != 0x7f, escaped(in));
            }
            break;
        }
        default: {
            auto doc = json::parse(in);
            if (!doc) break;
            auto failed = fw::first_failure(*doc, kNeeds);
            if (!failed) {
                for (const auto& need : kNeeds) {
                    const auto* v = fw::find(*doc, need.outer, need.key);
                    // An optional value may be missing, but one that is present must still have
                    // its type.
                    FUZZ_CHECK(need.optional ? (!v || fw::has_type(v, need.type)) : fw::has_type(v, need.type),
                               escaped(in));
                }
                const auto& path = fw::find(*doc, "", "path")->get_string();
                // A lone "/" is too short: something must follow the slash.
                FUZZ_CHECK(path.size() >= 2 && path.front() == '/', escaped(in));
            }
            break;
        }
    }
    return 0;
}
