#include "common/event_file.h"

#include <fstream>
#include <string>

#include "util/names.h"
#include "util/utf8.h"

namespace fs = std::filesystem;

namespace zeri::common {

bool is_event_day_name(std::string_view date) {
    if (date.size() != 8) return false;
    for (char c : date)
        if (c < '0' || c > '9') return false;
    return true;
}

std::optional<fs::path> event_file_path(std::string_view app, std::string_view stream, std::string_view date,
                                        std::string_view category) {
    if (!util::is_valid_name(app) || !util::is_valid_name(stream) || !util::is_valid_name(category) ||
        !is_event_day_name(date))
        return std::nullopt;
    std::string file(category);
    file += ".txt";
    return fs::path("event") / std::string(app) / std::string(stream) / std::string(date) / file;
}

std::expected<void, EventFileError> read_event_lines(const fs::path& path,
                                                     const std::function<void(std::string_view)>& on_line) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(EventFileError::Unreadable);
    std::string line;
    while (std::getline(in, line)) {
        // getline stops at end of file without a "\n" only for the last, unterminated line
        const bool complete = !in.eof();
        if (complete && !line.empty() && line.back() == '\r') line.pop_back();
        if (complete && !util::is_valid_utf8(line)) return std::unexpected(EventFileError::NotUtf8);
        on_line(line);
    }
    // a directory opens fine on Linux but fails its first read
    if (in.bad()) return std::unexpected(EventFileError::Unreadable);
    return {};
}

}  // namespace zeri::common
