// The console's static files: GET and HEAD below a URL prefix, confined to one directory.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "net/http.h"

namespace zeri::net {

struct StaticFiles {
    std::filesystem::path root = "static";  // relative to the working directory
    std::string prefix = "/static";
};

// Answers a request whose path is below the prefix: the file streamed (GET) or its head
// (HEAD); 405 for other methods; 404 for anything missing, a directory, or a path that would
// leave the root ("..", encoded "/" or "\", NUL, a symlink pointing outside). Paths not below
// the prefix get 404 too, so this can stand as an app's fallback.
Handler static_files(StaticFiles config = {});

// Content type by file extension; text types carry "; charset=utf-8".
std::string content_type_for(const std::filesystem::path& file);

}  // namespace zeri::net
