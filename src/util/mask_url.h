// Masking of secrets in texts that go to the logs: URL userinfo and secret query values.
#pragma once
#include <boost/json.hpp>
#include <string>
#include <string_view>

namespace zeri::util {

// Stands in for a masked value.
inline constexpr std::string_view kMaskedValue = "******";

// True for the query keys and JSON member names whose values are secrets (passphrase, password,
// pwd, token, key, secret, auth), compared without regard to case.
bool is_secret_key(std::string_view key);

// The URL with its userinfo and the values of secret query keys replaced by kMaskedValue; a query
// value holding a URL is masked the same way (see mask_query).
// A text without "://" is only searched for a query part.
std::string mask_url(std::string_view url);

// The query part alone ("a=1&b=2", no "?"), masked as mask_url masks a URL's query: the values of
// secret keys, and the secrets of every value that is a URL of its own once percent-decoded.
std::string mask_query(std::string_view query);

// A copy of `v` for a log line: every text masked with mask_url, and the text or number under a
// secret member name replaced by kMaskedValue.
boost::json::value masked_for_log(const boost::json::value& v);

}  // namespace zeri::util
