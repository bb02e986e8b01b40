// multipart/form-data: text fields in memory, file parts spooled to temporary files.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"

namespace zeri::net {

struct MultipartLimits {
    std::size_t max_field_bytes = 1024 * 1024;  // one text field
    std::size_t max_parts = 1000;
    std::size_t max_head_bytes = 16 * 1024;  // one part's header block
    std::uint64_t max_file_bytes = std::numeric_limits<std::uint64_t>::max();  // one file part
    std::filesystem::path temp_dir;  // empty: the system's temporary directory
};

struct FormField {
    std::string name;
    std::string value;
    std::string content_type;  // "" when the part named none
};

// A file part on disk. The temporary file is removed with this object unless persisted.
class FormFile {
public:
    std::string name;          // the form field name
    std::string filename;      // as sent by the client (filename* preferred), not sanitised
    std::string content_type;  // "" when the part named none
    std::filesystem::path path;
    std::uint64_t size = 0;

    FormFile() = default;
    FormFile(FormFile&& o) noexcept;
    FormFile& operator=(FormFile&& o) noexcept;
    FormFile(const FormFile&) = delete;
    FormFile& operator=(const FormFile&) = delete;
    ~FormFile();

    // Moves the data to `dest` (rename, or copy across file systems); the temporary file is
    // then gone and nothing is removed later.
    std::expected<void, std::string> persist(const std::filesystem::path& dest);

private:
    void discard() noexcept;
};

struct MultipartForm {
    std::vector<FormField> fields;
    std::vector<FormFile> files;
    const FormField* field(std::string_view name) const;
    FormFile* file(std::string_view name);
    const FormFile* file(std::string_view name) const;
};

// Incremental parser: feed() the body as it arrives, then finish().
class MultipartParser {
public:
    // Fails when the content type is not multipart/form-data with a usable boundary.
    static std::expected<MultipartParser, std::string> create(std::string_view content_type,
                                                              MultipartLimits limits = {});
    MultipartParser(MultipartParser&&) noexcept;
    MultipartParser& operator=(MultipartParser&&) noexcept;
    ~MultipartParser();

    std::expected<void, std::string> feed(std::string_view bytes);
    // Fails when the closing boundary never came.
    std::expected<MultipartForm, std::string> finish();

    struct State;

private:
    explicit MultipartParser(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

std::expected<MultipartForm, std::string> parse_multipart(std::string_view content_type, std::string_view body,
                                                          const MultipartLimits& limits = {});

// The request's body as a form: 400 "Content type error" when it is no multipart/form-data,
// 400 "Multipart error: ..." when it does not parse.
std::expected<MultipartForm, Response> multipart_form(const Request& req, const MultipartLimits& limits = {});

}  // namespace zeri::net
