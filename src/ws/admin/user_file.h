// The console's user file conf/admin.password: one line per user, the name and then its passwords,
// separated by white space; lines that begin with "#" are comments. Written by the operator only.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zeri::ws::admin {

// conf/admin.password below the working directory.
std::filesystem::path user_file_path();

// The file whole, as UTF-8 text; nullopt when it is missing, unreadable or not UTF-8.
std::optional<std::string> read_user_file();

// The words of each line the plain login reads (lines trimmed of Unicode white space, shorter
// than 3 bytes or starting with "#" skipped), in file order. Words are cut at runs of white space.
std::vector<std::vector<std::string_view>> plain_login_lines(std::string_view text);

// True when some line names `name` first and carries `password` as one of its later words.
// Both compared byte for byte; the password in a time that does not tell where it differed.
bool plain_login_matches(std::string_view text, std::string_view name, std::string_view password);

// The Digest login's reading: lines starting with "#" or of fewer than two words skipped, the
// first line that names `name` decides, and its second word is the password.
std::optional<std::string> digest_password(std::string_view text, std::string_view name);

// A warning in the log when the file exists and its group or others may read it.
void warn_if_user_file_exposed();

}  // namespace zeri::ws::admin
