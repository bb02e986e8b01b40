// Masking secrets for the logs. A URL's userinfo never reaches the log: where Boost.URL finds a
// password, the masked text does not hold it. Masking twice changes nothing more. In a JSON
// document every secret member's text or number is masked, however deep.
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "core/json.h"
#include "fuzz.h"
#include "util/mask_url.h"

using namespace zeri;
using fuzz::escaped;

namespace {

void secrets_masked(const boost::json::value& v) {
    if (const auto* a = v.if_array()) {
        for (const auto& e : *a) secrets_masked(e);
    } else if (const auto* o = v.if_object()) {
        for (const auto& kv : *o) {
            const auto& m = kv.value();
            if (util::is_secret_key(kv.key()) && (m.is_string() || m.is_number()))
                FUZZ_CHECK(m.is_string() && m.get_string() == util::kMaskedValue, json::compact(v));
            else
                secrets_masked(m);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in = fuzz::as_text(data, size);
    const std::string masked = util::mask_url(in);
    FUZZ_CHECK(util::mask_url(masked) == masked, fmt::format("{}\n{}", escaped(in), escaped(masked)));
    if (auto url = boost::urls::parse_uri(in); url && url->has_password()) {
        // The masked authority: from "//" to the path, query or fragment.
        const auto from = masked.find("://") + 3;
        const std::string_view authority = std::string_view(masked).substr(from, masked.find_first_of("/?#", from) - from);
        const std::string userinfo = std::string(url->encoded_userinfo()) + "@";
        FUZZ_CHECK(url->encoded_userinfo() == util::kMaskedValue || authority.find(userinfo) == std::string::npos,
                   fmt::format("{}\n{}", escaped(in), escaped(masked)));
    }
    if (auto doc = json::parse(in)) secrets_masked(util::masked_for_log(*doc));
    return 0;
}
