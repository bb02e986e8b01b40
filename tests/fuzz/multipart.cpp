// multipart/form-data: the first line of the input is the Content-Type, the rest the body. The
// body fed whole, a byte at a time and in two halves must give the same form or the same
// refusal; spooled files hold what was sent and are gone once the form is.
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "fuzz.h"
#include "net/multipart.h"

using namespace zeri;
using fuzz::escaped;

namespace {

net::MultipartLimits limits() {
    net::MultipartLimits l;
    l.max_field_bytes = 256;
    l.max_parts = 8;
    l.max_head_bytes = 512;
    l.max_file_bytes = 1024;
    l.temp_dir = fuzz::scratch_dir();
    return l;
}

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The form as text, file contents included; the error text otherwise.
std::string describe(const std::expected<net::MultipartForm, std::string>& form) {
    if (!form) return "error: " + form.error();
    std::string out;
    for (const auto& f : form->fields)
        out += fmt::format("field {} [{}] = {}\n", escaped(f.name), escaped(f.content_type), escaped(f.value));
    for (const auto& f : form->files) {
        const std::string data = slurp(f.path);
        FUZZ_CHECK(data.size() == f.size, fmt::format("{} holds {} bytes, not {}", f.path.string(), data.size(), f.size));
        out += fmt::format("file {} {} [{}] = {}\n", escaped(f.name), escaped(f.filename), escaped(f.content_type),
                           escaped(data));
    }
    return out;
}

std::expected<net::MultipartForm, std::string> fed(std::string_view type, std::string_view body,
                                                   std::size_t piece) {
    auto parser = net::MultipartParser::create(type, limits());
    if (!parser) return std::unexpected(parser.error());
    for (std::size_t off = 0; off < body.size(); off += piece)
        if (auto ok = parser->feed(body.substr(off, piece)); !ok) return std::unexpected(ok.error());
    return parser->finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto [type, body] = fuzz::first_line(fuzz::as_text(data, size));
    std::vector<std::filesystem::path> spooled;
    {
        const auto whole = net::parse_multipart(type, body, limits());
        const std::string expected = describe(whole);
        if (whole)
            for (const auto& f : whole->files) spooled.push_back(f.path);
        for (std::size_t piece : {std::size_t{1}, body.size() / 2 + 1}) {
            const std::string got = describe(fed(type, body, piece));
            FUZZ_CHECK(got == expected, fmt::format("type: {}\nbody: {}\npieces of {}\nwhole: {}\nin pieces: {}",
                                                    escaped(type), escaped(body), piece, expected, got));
        }
    }
    for (const auto& p : spooled) FUZZ_CHECK(!std::filesystem::exists(p), p.string() + " outlived its form");
    return 0;
}
