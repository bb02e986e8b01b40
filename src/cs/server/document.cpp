#include "cs/server/document.h"

#include "util/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/app_conf.h"
#include "core/json.h"

namespace zeri::cs::server {

std::filesystem::path conf_file(std::string_view name) { return common::conf_dir() / std::string(name); }

std::error_code status_error(const std::filesystem::path& path) {
    std::error_code ec;
    (void)std::filesystem::status(path, ec);
    return ec;
}

std::expected<std::string, std::string> read_file_text(const std::filesystem::path& path) {
    return util::read_file_text(path);
}

std::expected<boost::json::value, DocumentError> read_document(const std::filesystem::path& path) {
    auto text = read_file_text(path);
    if (!text) return std::unexpected(DocumentError{DocumentError::Unreadable, std::move(text.error())});
    auto doc = json::parse(*text);
    if (!doc) return std::unexpected(DocumentError{DocumentError::NotJson, std::move(doc.error())});
    return std::move(*doc);
}

}  // namespace zeri::cs::server
