// Reading the server-wide JSON files below conf/, with the error texts the routes log.
#pragma once
#include <boost/json.hpp>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace zeri::cs::server {

// conf/<name>
std::filesystem::path conf_file(std::string_view name);

// The error of asking for the file's status (links followed); empty when it can be had.
std::error_code status_error(const std::filesystem::path& path);

struct DocumentError {
    enum Stage { Unreadable, NotJson } stage;
    std::string text;  // the system's or the parser's description
};

// The whole file as bytes.
std::expected<std::string, std::string> read_file_text(const std::filesystem::path& path);
// The file read whole and parsed as one JSON value.
std::expected<boost::json::value, DocumentError> read_document(const std::filesystem::path& path);

}  // namespace zeri::cs::server
