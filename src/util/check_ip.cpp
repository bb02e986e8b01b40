/*
 * Decides whether an address is admitted by white and black lists, and whether a text is a
 * well-formed host. Lists come from prepare_list as separate entries, which is_listed tries in
 * turn, stopping at the first match.
 */
#include "util/check_ip.h"

#include <arpa/inet.h>

#include "util/text.h"

namespace zeri::util {

// "10.0.*.*, ::1" becomes two entries; text of only blanks gives an empty list, which check_ip
// treats as not set.
std::vector<std::string> prepare_list(std::string_view text) {
    std::string rest;
    rest.reserve(text.size());
    for (char c : text)
        if (c != ' ' && c != '\t') rest.push_back(c);
    std::vector<std::string> out;
    if (rest.empty()) return out;
    for (std::string_view piece : split(rest, ',')) out.emplace_back(piece);
    return out;
}

namespace {
bool entry_matches(std::string_view entry, std::string_view addr) {
    // what ",," or a trailing "," leaves: it keeps a white list non-empty and admits no one
    if (entry.empty()) return false;
    if (entry == addr) return true;
    if (entry.find('*') == std::string_view::npos) return false;
    auto e = split(entry, '.');
    auto a = split(addr, '.');
    if (e.size() != 4 || a.size() != 4) return false;
    for (std::size_t i = 0; i < 4; ++i)
        if (e[i] != "*" && e[i] != a[i]) return false;
    return true;
}
}  // namespace

bool is_listed(const std::vector<std::string>& list, std::string_view addr) {
    for (const auto& entry : list)
        if (entry_matches(entry, addr)) return true;
    return false;
}

bool check_ip(const std::vector<std::string>& white, const std::vector<std::string>& black, std::string_view addr) {
    // A non-empty white list decides alone; the black list is then not consulted.
    if (!white.empty()) return is_listed(white, addr);
    return !is_listed(black, addr);
}

bool is_host(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    const std::string text(host);
    unsigned char addr[16];
    // Addresses are tried first because the label check below refuses the colons of IPv6.
    if (::inet_pton(AF_INET, text.c_str(), addr) == 1 || ::inet_pton(AF_INET6, text.c_str(), addr) == 1) return true;
    std::size_t label = 0;
    char previous = '.';
    for (const char c : host) {
        if (c == '.') {
            if (label == 0 || previous == '-') return false;
            label = 0;
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
            if (c == '-' && label == 0) return false;
            if (++label > 63) return false;
        } else {
            return false;
        }
        previous = c;
    }
    // Refuses a trailing dot or hyphen, which the loop has not caught.
    return label > 0 && previous != '-';
}

}  // namespace zeri::util
