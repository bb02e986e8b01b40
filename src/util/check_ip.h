// Client address checks: the one matcher for every address list of the servers and callbacks.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace zeri::util {

// A list text prepared for matching: blanks and tabs removed, split at ",", empty entries kept
// (they make a list non-empty but match nothing); an empty rest gives no entries.
std::vector<std::string> prepare_list(std::string_view text);

// Whether an entry of the list matches the address: an equal text, or an entry of four
// dot-separated parts against an address of four parts where every part of the entry that is
// not "*" is equal. An empty entry matches nothing, not even an empty address.
bool is_listed(const std::vector<std::string>& list, std::string_view addr);

// A non-empty white list admits only its entries (the black list is then not consulted);
// otherwise black-listed addresses are refused.
bool check_ip(const std::vector<std::string>& white, const std::vector<std::string>& black, std::string_view addr);

// A peer named by a client: an IPv4 or IPv6 literal (no brackets, no port), or a host name of at
// most 253 bytes whose dot-separated labels (1 to 63 bytes) hold letters, digits, "-" and "_" and
// neither begin nor end with "-". Nothing that could change what a URL built from it means.
bool is_host(std::string_view host);

}  // namespace zeri::util
