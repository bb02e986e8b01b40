/*
 * Replaces secrets in URLs, query strings and JSON values while leaving the other text as it was.
 * A URL is cut into userinfo, path, query and fragment, and its query goes to mask_query, which
 * calls mask_url again on decoded values, so URLs nested in parameters are reached as well. The
 * JSON walk uses the same URL masking for its strings and the same key test for its member names.
 */
#include "util/mask_url.h"

#include <array>

#include "util/ascii.h"
#include "util/text.h"

namespace zeri::util {

namespace {

constexpr std::array<std::string_view, 7> kSecretKeys{"passphrase", "password", "pwd", "token",
                                                      "key", "secret", "auth"};

void mask_in_place(boost::json::value& v) {
    if (auto* s = v.if_string()) {
        auto masked = mask_url(*s);
        // Assigned only when masking changed something, which spares untouched strings a rewrite.
        if (masked != std::string_view(*s)) *s = masked;
    } else if (auto* a = v.if_array()) {
        for (auto& e : *a) mask_in_place(e);
    } else if (auto* o = v.if_object()) {
        for (auto& kv : *o) {
            auto& member = kv.value();
            // An object or array under a secret name is walked instead, its members judged by
            // their own names; true, false and null stay.
            if (is_secret_key(kv.key()) && (member.is_string() || member.is_number())) {
                member = kMaskedValue;
            } else {
                mask_in_place(member);
            }
        }
    }
}

}  // namespace

bool is_secret_key(std::string_view key) {
    for (auto k : kSecretKeys)
        if (iequals(key, k)) return true;
    return false;
}

std::string mask_query(std::string_view query) {
    std::string out;
    out.reserve(query.size());
    while (true) {
        auto amp = query.find('&');
        auto piece = query.substr(0, amp);
        auto eq = piece.find('=');
        // A piece without "=" or with nothing after it has no value to hide and is copied as it
        // stands.
        if (eq != std::string_view::npos && eq + 1 < piece.size()) {
            const auto value = piece.substr(eq + 1);
            out.append(piece.substr(0, eq + 1));
            // Decoded before the test, so "%6Bey=1" is recognised as "key"; the output keeps the
            // spelling that was sent.
            if (is_secret_key(percent_decode(piece.substr(0, eq)))) {
                out.append(kMaskedValue);
            } else {
                const std::string decoded = percent_decode(value);
                // The recursion ends because the key and its "=" are gone, so each level gets a
                // shorter text.
                const std::string masked = mask_url(decoded);
                // With nothing masked the original spelling is kept, since decoding and encoding
                // again could change it.
                if (masked == decoded)
                    out.append(value);
                else  // encoded so it cannot end the value it stands in; the mask stays readable
                    out.append(percent_encode(masked, "*"));
            }
        } else {
            out.append(piece);
        }
        if (amp == std::string_view::npos) break;
        out.push_back('&');
        query.remove_prefix(amp + 1);
    }
    return out;
}

std::string mask_url(std::string_view url) {
    std::string out;
    out.reserve(url.size());
    std::string_view rest = url;
    if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
        auto authority_start = scheme + 3;
        auto authority_end = rest.find_first_of("/?#", authority_start);
        auto authority = rest.substr(authority_start, authority_end == std::string_view::npos
                                                           ? std::string_view::npos
                                                           : authority_end - authority_start);
        out.append(rest.substr(0, authority_start));
        // The last "@" ends the userinfo, so "user:p@ss@host" becomes "******@host" and no part of
        // the password is left over.
        if (auto at = authority.rfind('@'); at != std::string_view::npos) {
            out.append(kMaskedValue);
            out.append(authority.substr(at));
        } else {
            out.append(authority);
        }
        rest.remove_prefix(authority_start + authority.size());
    }
    auto q = rest.find('?');
    if (q == std::string_view::npos) {
        out.append(rest);
        return out;
    }
    out.append(rest.substr(0, q + 1));
    rest.remove_prefix(q + 1);
    auto hash = rest.find('#');
    out.append(mask_query(rest.substr(0, hash)));
    if (hash != std::string_view::npos) out.append(rest.substr(hash));
    return out;
}

boost::json::value masked_for_log(const boost::json::value& v) {
    // The masking works on this copy, so the caller's value keeps its secrets for real use.
    boost::json::value copy = v;
    mask_in_place(copy);
    return copy;
}

}  // namespace zeri::util
