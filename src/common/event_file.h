// Reading the engine's event files event/<app>/<stream>/<YYYYMMDD>/<category>.txt, one line at a time.
#pragma once
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace zeri::common {

// event/<app>/<stream>/<date>/<category>.txt, relative to the working directory; nullopt when
// app, stream or category is not a single safe segment or date is not eight ASCII digits, so
// nothing from a request can reach outside the event tree.
std::optional<std::filesystem::path> event_file_path(std::string_view app, std::string_view stream,
                                                     std::string_view date, std::string_view category);

// True for exactly eight ASCII digits, the form of the day directories.
bool is_event_day_name(std::string_view date);

enum class EventFileError {
    Unreadable,  // missing, a directory, no permission, a read error
    NotUtf8,     // a complete line that is not UTF-8 text
};

// Calls `on_line` for every line of the file in order, without its "\n" and without a "\r" just
// before it. A last line without "\n" is still handed on: it may be an event the receiver is
// writing right now, and the caller's parser turns such a half line away. That half line is
// also exempt from the UTF-8 check, since a write cut short may end inside a character.
// The file is never held whole in memory. On an error the caller should drop what it gathered.
std::expected<void, EventFileError> read_event_lines(const std::filesystem::path& path,
                                                     const std::function<void(std::string_view line)>& on_line);

}  // namespace zeri::common
