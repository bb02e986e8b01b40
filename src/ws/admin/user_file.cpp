#include "ws/admin/user_file.h"

#include <sys/stat.h>
#include <unicode/uchar.h>

#include "logger/log.h"
#include "util/files.h"
#include "util/token.h"
#include "util/utf8.h"

ZLOG_TARGET("zeri::ws::admin::user")

namespace zeri::ws::admin {

namespace {

// Length of the white-space character at the start of `s` (Unicode's White_Space: blank, tab to
// carriage return, NEL, no-break space and the other space separators), 0 when it starts with
// anything else. `s` is valid UTF-8.
std::size_t user_file_space_at(std::string_view s) {
    if (s.empty()) return 0;
    const auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) return (c == ' ' || (c >= 9 && c <= 13)) ? 1 : 0;
    const std::size_t len = util::utf8_sequence_length(s.data(), s.data() + s.size());
    if (len == 0) return 0;
    UChar32 cp = c & (0xFF >> (len + 1));
    for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    return u_isUWhiteSpace(cp) ? len : 0;
}

// Length of the white-space character that ends `s`, 0 when there is none.
std::size_t user_file_space_before_end(std::string_view s) {
    // A UTF-8 character is at most 4 bytes; find its lead byte.
    for (std::size_t len = 1; len <= 4 && len <= s.size(); ++len) {
        const auto c = static_cast<unsigned char>(s[s.size() - len]);
        if ((c & 0xC0) == 0x80) continue;
        return user_file_space_at(s.substr(s.size() - len)) == len ? len : 0;
    }
    return 0;
}

std::string_view user_file_trim(std::string_view s) {
    while (std::size_t n = user_file_space_at(s)) s.remove_prefix(n);
    while (std::size_t n = user_file_space_before_end(s)) s.remove_suffix(n);
    return s;
}

std::vector<std::string_view> user_file_words(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        if (std::size_t n = user_file_space_at(line.substr(i))) {
            i += n;
            continue;
        }
        const std::size_t start = i;
        while (i < line.size() && user_file_space_at(line.substr(i)) == 0) {
            const auto c = static_cast<unsigned char>(line[i]);
            const std::size_t len = c < 0x80 ? 1 : util::utf8_sequence_length(line.data() + i, line.data() + line.size());
            i += len == 0 ? 1 : len;
        }
        words.push_back(line.substr(start, i - start));
    }
    return words;
}

// Each line cut at line feeds (a carriage return before one dropped), trimmed.
template <class Fn>
void for_each_user_file_line(std::string_view text, Fn&& fn) {
    while (!text.empty()) {
        const std::size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
        if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (!fn(user_file_trim(line))) return;
    }
}

}  // namespace

std::filesystem::path user_file_path() { return "conf/admin.password"; }

std::optional<std::string> read_user_file() {
    auto text = util::read_file_text(user_file_path());
    if (!text || !util::is_valid_utf8(*text)) return std::nullopt;
    return std::move(*text);
}

std::vector<std::vector<std::string_view>> plain_login_lines(std::string_view text) {
    std::vector<std::vector<std::string_view>> lines;
    if (!util::is_valid_utf8(text)) return lines;
    for_each_user_file_line(text, [&](std::string_view line) {
        if (line.size() >= 3 && !line.starts_with('#')) lines.push_back(user_file_words(line));
        return true;
    });
    return lines;
}

bool plain_login_matches(std::string_view text, std::string_view name, std::string_view password) {
    bool found = false;
    for (const auto& words : plain_login_lines(text)) {
        if (words.empty() || words[0] != name) continue;
        // every password of every line of the name is looked at, so the time tells nothing
        for (std::size_t i = 1; i < words.size(); ++i) found |= util::same_secret(words[i], password);
    }
    return found;
}

std::optional<std::string> digest_password(std::string_view text, std::string_view name) {
    std::optional<std::string> password;
    if (!util::is_valid_utf8(text)) return password;
    for_each_user_file_line(text, [&](std::string_view line) {
        if (line.starts_with('#')) return true;
        auto words = user_file_words(line);
        if (words.size() < 2 || words[0] != name) return true;
        password = std::string(words[1]);
        return false;
    });
    return password;
}

void warn_if_user_file_exposed() {
    struct stat st{};
    if (::stat(user_file_path().c_str(), &st) != 0) return;
    if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0)
        ZLOG_WARN("the user file {} can be read by other users of this host, allow its owner only (chmod 600)",
                  user_file_path().string());
}

}  // namespace zeri::ws::admin
