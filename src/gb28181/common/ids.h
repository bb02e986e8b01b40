// Fresh identifiers for SIP messages, and the one check of GB28181 identifiers from outside.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "media/session.h"

namespace zeri::gb28181::common {

// Exactly 20 ASCII digits: the only form a device or channel id is stored, logged or sent in.
using ::zeri::media::is_gb_id;
// The id itself when it passes is_gb_id, else a placeholder: for log lines about untrusted input.
std::string_view loggable_id(std::string_view id);

// `n` characters drawn uniformly from `alphabet` with the system's strong random source.
std::string random_chars(std::size_t n, std::string_view alphabet);
std::string random_digits(std::size_t n);

// Milliseconds since the Unix epoch, in decimal.
std::string make_tag();
// "z9hG4bK" and 10 random digits.
std::string make_branch();
// 32 random digits: a Call-ID is what answers are matched by, so it must not be guessable.
std::string make_call_id();
// 9 random digits.
std::string make_sn();
std::string make_ssrc_last4char();
std::string make_six_sn();
// The clock in hexadecimal and `random` characters of [0-9a-z], shuffled together.
std::string make_clock_token(std::size_t random);
std::string make_cnonce();

}  // namespace zeri::gb28181::common
