// Small file helpers shared by the housekeeping tasks and the writers.
#pragma once
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "util/fd.h"
#include "util/utf8.h"

namespace zeri::util {

// Why a file could not be read whole.
struct FileError {
    enum Stage { Open, Read } stage;
    std::string text;  // the system's description
};

// The one whole-file reader. A directory opens and fails on read, so it is never taken for an
// empty file.
std::expected<std::string, FileError> read_file_text(const std::filesystem::path& path);
// The rest of a file already open.
std::expected<std::string, FileError> read_file_text(const Fd& file);

// The names in the open directory `dir` ("." and ".." left out), read through a copy of it; the
// errno when it can not be read whole.
std::expected<std::vector<std::string>, int> list_at(int dir);
// The same, nothing when it can not be read.
std::vector<std::string> names_at(int dir);

// Writes every byte, retrying after a signal or a short write; false on an error.
bool write_all(int fd, const char* data, std::size_t size);

// Lists `dir`, calling fn(entry, name) for each entry whose name is UTF-8. Entries that vanish or
// cannot be read are skipped; a directory that cannot be listed gives nothing.
template <class Fn>
void for_each_named(const std::filesystem::path& dir, Fn&& fn) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return;
    for (const std::filesystem::directory_iterator end; it != end;) {
        std::string name = it->path().filename().string();
        if (is_valid_utf8(name)) fn(*it, name);
        it.increment(ec);
        if (ec) break;
    }
}

// The same for the open directory `dir` (not moved, not closed), by name alone; nothing when it
// can not be listed.
template <class Fn>
void for_each_named_at(int dir, Fn&& fn) {
    for (const auto& name : names_at(dir))
        if (is_valid_utf8(name)) fn(name);
}

}  // namespace zeri::util
