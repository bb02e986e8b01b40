/*
 * Encodes text for outgoing URLs and cuts an incoming query string into decoded key and value
 * pairs by walking it from one "&" to the next.
 */
#include "net/url.h"

#include "util/text.h"

namespace zeri::net {

std::string encode_segment(std::string_view s) {
    return util::percent_encode(s);
}

// Same set as a segment: a value with "&", "=", "+" or "#" must not split or end the query.
std::string encode_query_value(std::string_view s) {
    return util::percent_encode(s);
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (piece.empty()) continue;
        // The cut comes before decoding and at the first "=" only, so escaped separators stay
        // inside their part: "a=b%26c=d" gives "a" and "b&c=d".
        auto eq = piece.find('=');
        if (eq == std::string_view::npos) {
            pairs.emplace_back(percent_decode(piece, true), std::string{});
        } else {
            pairs.emplace_back(percent_decode(piece.substr(0, eq), true), percent_decode(piece.substr(eq + 1), true));
        }
    }
    return pairs;
}

}  // namespace zeri::net
