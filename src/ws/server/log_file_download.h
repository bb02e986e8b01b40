// A file of logs/ offered for download, read 4096 bytes at a time.
#pragma once
#include <string_view>

#include "net/http.h"

namespace zeri::ws::server::log_file_download {

// The name is one entry directly in logs/: "/", "..", NUL and control characters are refused.
bool is_log_name(std::string_view name);

net::Task<net::Response> download(net::Request& req);

}  // namespace zeri::ws::server::log_file_download
