// Where the server-wide JSON files below conf/ are, and whether they can be had; they are read
// with json::read_document.
#pragma once
#include <filesystem>
#include <string_view>
#include <system_error>

namespace zeri::cs::server {

// conf/<name>
std::filesystem::path conf_file(std::string_view name);

// The error of asking for the file's status (links followed); empty when it can be had.
std::error_code status_error(const std::filesystem::path& path);

}  // namespace zeri::cs::server
