// The console's user file. Input: a name line, a password line, then the file. Both logins agree
// (the password the Digest login finds opens the plain login too), a match only ever names words
// of the file, and a line added for a name and a password lets them in.
#include <fmt/format.h>

#include "fuzz.h"
#include "util/utf8.h"
#include "ws/admin/user_file.h"

using namespace zeri;
using fuzz::escaped;

namespace {

bool plain_word(std::string_view w) {
    if (w.empty() || !util::is_valid_utf8(w)) return false;
    for (unsigned char c : w)
        if (c <= ' ' || c == 0x7F || c >= 0x80) return false;  // ASCII only: no Unicode space can hide in it
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto [name, rest] = fuzz::first_line(fuzz::as_text(data, size));
    const auto [password, text] = fuzz::first_line(rest);
    const bool matches = ws::admin::plain_login_matches(text, name, password);
    const auto detail = [&] { return fmt::format("{}|{}|{}", escaped(name), escaped(password), escaped(text)); };
    if (matches) {
        FUZZ_CHECK(!name.empty() && !password.empty(), detail());
        FUZZ_CHECK(text.find(name) != std::string_view::npos && text.find(password) != std::string_view::npos, detail());
    }
    if (const auto digest = ws::admin::digest_password(text, name)) {
        FUZZ_CHECK(!digest->empty() && text.find(*digest) != std::string_view::npos, detail());
        FUZZ_CHECK(ws::admin::plain_login_matches(text, name, *digest), detail());
    }
    for (const auto& words : ws::admin::plain_login_lines(text)) {
        FUZZ_CHECK(!words.empty(), detail());
        for (auto w : words) FUZZ_CHECK(!w.empty() && text.find(w) != std::string_view::npos, detail());
    }
    if (plain_word(name) && plain_word(password) && name.front() != '#' && util::is_valid_utf8(text)) {
        const std::string added = std::string(text) + "\n" + std::string(name) + " " + std::string(password) + "\n";
        FUZZ_CHECK(ws::admin::plain_login_matches(added, name, password), detail());
    }
    return 0;
}
