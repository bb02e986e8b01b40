/*
 * Prepares urls and session ids for the log, hiding secret values and then escaping the rest.
 */
#include "hls/masks.h"

#include "util/mask_url.h"
#include "util/printable.h"
#include "util/text.h"

namespace zeri::hls {

std::string masked_sid(std::string_view sid) {
    // substr clamps, so an id under four characters does not throw.
    return util::printable_text(sid.substr(0, 4)) + std::string(util::kMaskedValue);
}

std::string masked(std::string_view url) {
    const auto q = url.find('?');
    std::string out(url.substr(0, q == std::string_view::npos ? url.size() : q + 1));
    if (q == std::string_view::npos) return util::printable_text(out);
    bool first = true;
    for (auto piece : util::split(url.substr(q + 1), '&')) {
        if (!first) out.push_back('&');
        first = false;
        // Only the first "=" splits, so a secret value that holds "=" itself is masked whole.
        const auto eq = piece.find('=');
        const auto key = piece.substr(0, eq);
        if (eq == std::string_view::npos) {
            out.append(piece);
        } else if (key == "sid") {
            // "sid=abcdef12" keeps "sid=abcd", enough to match log lines of one session.
            out.append(piece.substr(0, eq + 1)).append(piece.substr(eq + 1, 4)).append(util::kMaskedValue);
        } else if (key == "dararSecurityToken" || util::is_secret_key(key)) {
            out.append(piece.substr(0, eq + 1)).append(util::kMaskedValue);
        } else {
            out.append(piece);
        }
    }
    // Escaping comes last, since the split needs the raw separators.
    return util::printable_text(out);
}

}  // namespace zeri::hls
