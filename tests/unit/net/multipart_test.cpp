// multipart/form-data: parsing, spooling to temporary files, refusals, and a real upload.
#include <gtest/gtest.h>

#include <fstream>

#include "net/app.h"
#include "net/multipart.h"
#include "support/curl.h"
#include "support/process.h"

// Named, not anonymous: the test files are compiled in batches.
namespace multipart_test {

using namespace zeri;

// Binary mode keeps CRLF and NUL bytes as they are on disk, so the result can be compared byte for
// byte. A file that does not open gives an empty string rather than a failure, so it shows up only
// as a mismatch in the caller.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Counts direct entries of whatever kind, without descending. A missing directory throws here, so
// it can not pass for an empty one.
std::size_t count_files(const std::filesystem::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

// A delimiter line in the bodies below is therefore --XyZ and the closing one --XyZ--. The bodies
// spell it out by hand and have to change with it.
constexpr std::string_view kType = "multipart/form-data; boundary=XyZ";

// File content that teases the parser: CRLFs, dashes, a near-boundary, binary bytes.
const std::string kFileData = std::string("line1\r\n--XyQ\r\n--Xy\r\n\r\n-") + std::string("\0\xff\x01", 3) + "\r\n-";

// Three parts: a text field, a file and an empty field. The file's own content ends in CRLF and a
// dash, so right before the real delimiter the parser meets the start of a false one that belongs
// to the data. The second part spells its disposition header in lower case, so header names have
// to match in either case.
std::string sample_body() {
    return "preamble to ignore\r\n"
           "--XyZ\r\n"
           "Content-Disposition: form-data; name=\"title\"\r\n"
           "\r\n"
           "hello world\r\n"
           "--XyZ   \r\n"  // transport padding
           "content-disposition: form-data; name=\"upload\"; filename=\"C:\\dir\\a b.bin\"\r\n"
           "Content-Type: application/octet-stream\r\n"
           "\r\n" +
           kFileData +
           "\r\n"
           "--XyZ\r\n"
           "Content-Disposition: form-data; name=\"empty\"\r\n"
           "\r\n"
           "\r\n"
           "--XyZ--\r\n"
           "epilogue to ignore";
}

class NetMultipart : public ::testing::Test {
protected:
    // The defaults, except that files are spooled into the fixture's own directory. That is what
    // lets count_files see this test's files and no others.
    net::MultipartLimits limits() const {
        net::MultipartLimits l;
        l.temp_dir = tmp_.path();
        return l;
    }
    test::TempDir tmp_;
};

TEST_F(NetMultipart, FieldsInMemoryFilesOnDisk) {
    const std::string body = sample_body();
    // The same form whatever the chunking of the body.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{13}, body.size()}) {
        SCOPED_TRACE(chunk);
        auto parser = net::MultipartParser::create(kType, limits());
        ASSERT_TRUE(parser) << parser.error();
        // The last piece may be shorter, as substr stops at the end of the body. With pieces of
        // one byte each delimiter, header and CRLF pair is split at every possible place.
        for (std::size_t i = 0; i < body.size(); i += chunk) {
            auto ok = parser->feed(std::string_view(body).substr(i, chunk));
            ASSERT_TRUE(ok) << ok.error();
        }
        auto form = parser->finish();
        ASSERT_TRUE(form) << form.error();
        ASSERT_EQ(form->fields.size(), 2u);
        EXPECT_EQ(form->field("title")->value, "hello world");
        EXPECT_EQ(form->field("empty")->value, "");
        EXPECT_EQ(form->field("nothing"), nullptr);
        ASSERT_EQ(form->files.size(), 1u);
        const net::FormFile* f = form->file("upload");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->filename, "C:\\dir\\a b.bin");  // backslashes kept as browsers send them
        EXPECT_EQ(f->content_type, "application/octet-stream");
        EXPECT_EQ(f->size, kFileData.size());
        EXPECT_EQ(f->path.parent_path(), tmp_.path());
        EXPECT_EQ(slurp(f->path), kFileData);
        // The form dies at the end of each round, so a count of one also shows that the file of
        // the round before is gone.
        EXPECT_EQ(count_files(tmp_.path()), 1u);
    }
    // Every temporary file went with its form.
    EXPECT_EQ(count_files(tmp_.path()), 0u);
}

TEST_F(NetMultipart, PersistMovesTheFileOut) {
    test::TempDir dest;
    auto target = dest.path() / "kept.bin";
    {
        // The form lives only in this block, so the read of target after it shows that a persisted
        // file is no longer removed along with the form.
        auto form = net::parse_multipart(kType, sample_body(), limits());
        ASSERT_TRUE(form) << form.error();
        ASSERT_TRUE(form->file("upload")->persist(target));
        // Checked while the form is still alive: the temporary file was moved, not copied.
        EXPECT_EQ(count_files(tmp_.path()), 0u);
    }
    EXPECT_EQ(slurp(target), kFileData);
}

TEST_F(NetMultipart, BoundaryFormsAndFilenameStar) {
    const std::string body =
        "--a:b c\r\n"
        "Content-Disposition: form-data; name=\"f\"; filename=\"plain.txt\"; filename*=UTF-8''%E4%B8%AD.txt\r\n"
        "\r\n"
        "x\r\n"
        "--a:b c--";
    // The quotes let the boundary hold a colon and a space, and the media type is matched whatever
    // its case. The closing delimiter is the last thing in the body, with no CRLF after it.
    auto form = net::parse_multipart("Multipart/Form-Data; boundary=\"a:b c\"", body, limits());
    ASSERT_TRUE(form) << form.error();
    ASSERT_EQ(form->files.size(), 1u);
    // The extended filename* wins over the plain filename, and its percent escapes become raw
    // bytes: %E4%B8%AD turns into the three bytes e4 b8 ad.
    EXPECT_EQ(form->files[0].filename, "\xe4\xb8\xad.txt");
    EXPECT_EQ(slurp(form->files[0].path), "x");
}

TEST_F(NetMultipart, Refusals) {
    // The first seven bytes are the delimiter line, --XyZ and CRLF. The "text after boundary" case
    // drops them with substr(7) and puts a spoiled line in their place.
    const std::string part = "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n";
    struct Case {
        const char* name;
        std::string type;
        std::string body;
        std::string error;
    };
    // Used only by the two checks after the table, which runs with the default limits. The five
    // bytes of 12345 exceed a field limit of four, and three parts exceed a limit of two.
    net::MultipartLimits small = limits();
    small.max_field_bytes = 4;
    small.max_parts = 2;
    const std::vector<Case> cases = {
        {"not multipart", "application/json", part + "--XyZ--", "not multipart/form-data"},
        {"no boundary", "multipart/form-data", part + "--XyZ--", "missing or invalid boundary"},
        {"empty boundary", "multipart/form-data; boundary=", part + "--XyZ--", "missing or invalid boundary"},
        {"empty body", std::string(kType), "", "missing closing boundary"},
        {"no boundary in body", std::string(kType), "just text", "missing closing boundary"},
        {"truncated", std::string(kType), part, "missing closing boundary"},
        {"truncated in a file",
         std::string(kType),
         "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\nabc",
         "missing closing boundary"},
        {"no disposition", std::string(kType), "--XyZ\r\nContent-Type: text/plain\r\n\r\nv\r\n--XyZ--",
         "part without Content-Disposition"},
        {"not form-data", std::string(kType), "--XyZ\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nv\r\n--XyZ--",
         "part is not form-data"},
        {"no name", std::string(kType), "--XyZ\r\nContent-Disposition: form-data\r\n\r\nv\r\n--XyZ--",
         "part without a name"},
        {"header without colon", std::string(kType), "--XyZ\r\nnonsense\r\n\r\nv\r\n--XyZ--", "malformed part header"},
        {"text after boundary", std::string(kType), "--XyZjunk\r\n" + part.substr(7) + "--XyZ--",
         "malformed boundary line"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto form = net::parse_multipart(c.type, c.body, limits());
        // Has to be fatal, as error() may only be read from a result that holds no value.
        ASSERT_FALSE(form);
        EXPECT_EQ(form.error(), c.error);
    }
    auto big = net::parse_multipart(kType, "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n12345\r\n--XyZ--",
                                    small);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error(), "field too large");
    auto many = net::parse_multipart(kType, part + part + part + "--XyZ--", small);
    ASSERT_FALSE(many);
    EXPECT_EQ(many.error(), "too many parts");
    // Nothing left behind by failed parses.
    EXPECT_EQ(count_files(tmp_.path()), 0u);
}

// The limits on a part's head and on a boundary line's padding hold where the head or the line
// ends, so a body just inside them is taken and one just past them refused, however it is cut.
TEST_F(NetMultipart, LimitsAtTheirEdgeWhateverTheChunking) {
    net::MultipartLimits l = limits();
    l.max_head_bytes = 64;
    // Makes a head of exactly size bytes, not counting the delimiter line before it or the blank
    // line after it. The fixed text takes 49 bytes, so 64 adds 15 letters and 65 adds 16; a size
    // below 49 would wrap around in the subtraction.
    const auto head_of = [](std::size_t size) {
        std::string head = "Content-Disposition: form-data; name=\"a\"\r\nX-Pad: ";
        head.append(size - head.size(), 'p');
        return "--XyZ\r\n" + head + "\r\n\r\nv\r\n--XyZ--";
    };
    const auto padded = [](std::size_t blanks) {
        return "--XyZ" + std::string(blanks, ' ') + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--XyZ--";
    };
    const struct {
        std::string body;
        const char* outcome;
    } cases[] = {
        {head_of(64), "v"},
        {head_of(65), "part header too large"},
        {padded(256), "v"},
        {padded(257), "malformed boundary line"},
    };
    for (const auto& c : cases) {
        for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, c.body.size()}) {
            SCOPED_TRACE(testing::Message() << c.body.size() << " bytes in pieces of " << chunk);
            auto parser = net::MultipartParser::create(kType, l);
            ASSERT_TRUE(parser);
            // Starts out holding an empty form, so it turns into an error only if a feed is
            // refused. finish() is then skipped and the message from feed is what gets compared.
            std::expected<net::MultipartForm, std::string> form;
            for (std::size_t i = 0; i < c.body.size(); i += chunk)
                if (auto ok = parser->feed(std::string_view(c.body).substr(i, chunk)); !ok) {
                    form = std::unexpected(ok.error());
                    break;
                }
            if (form) form = parser->finish();
            EXPECT_EQ(form ? form->field("a")->value : form.error(), c.outcome);
        }
    }
}

TEST_F(NetMultipart, UploadThroughTheServer) {
    // curl builds the form; the route allows a body above the default limit.
    test::TempDir src;
    std::string big(5 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) >> 3);
    src.write("video.bin", big);
    auto tmp = tmp_.path();
    test::TestServer srv([tmp] {
        net::App app;
        // The last argument of the route raises its body limit to 16 MiB, enough for the 5 MiB
        // file and the multipart framing around it.
        app.router.add({net::POST, "/upload", [tmp](net::Request& req) -> net::Task<net::Response> {
            net::MultipartLimits l;
            l.temp_dir = tmp;
            auto form = net::multipart_form(req, l);
            if (!form) co_return form.error();
            const net::FormFile* f = form->file("file");
            const net::FormField* name = form->field("name");
            if (!f || !name) co_return net::reply_text(400, "missing parts");
            // Size and hash stand for the content, so the reply stays short while a changed byte
            // in the spooled file would still show.
            co_return net::reply_text(200, fmt::format("{}|{}|{}|{}|{}", name->value, f->filename, f->content_type,
                                                       f->size, std::hash<std::string>{}(slurp(f->path))));
        }, 16 * 1024 * 1024});
        return app;
    });
    test::CurlRequest req;
    req.url = srv.url("/upload");
    req.form = {{"name", "clip"}, {"file", "", "video.bin", (src.path() / "video.bin").string(), "video/mp4"}};
    auto r = test::curl_perform(req);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, fmt::format("clip|video.bin|video/mp4|{}|{}", big.size(), std::hash<std::string>{}(big)));
    // The form is a local of the handler's coroutine and is destroyed when that returns, so the
    // spooled file has to be gone once curl has its answer.
    EXPECT_EQ(count_files(tmp_.path()), 0u);

    // Not a form at all.
    test::CurlRequest json;
    json.method = "POST";
    json.url = srv.url("/upload");
    json.body = "{}";
    json.headers = {"Content-Type: application/json"};
    auto refused = test::curl_perform(json);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, "Content type error");
}

}  // namespace multipart_test
