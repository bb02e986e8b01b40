/*
 * Builds paths below the configuration directory and reports status failures as an error code
 * instead of an exception.
 */
#include "cs/server/document.h"

#include <string>

#include "common/app_conf.h"

namespace zeri::cs::server {

std::filesystem::path conf_file(std::string_view name) { return common::conf_dir() / std::string(name); }

std::error_code status_error(const std::filesystem::path& path) {
    std::error_code ec;
    (void)std::filesystem::status(path, ec);
    return ec;
}

}  // namespace zeri::cs::server
