/*
 * Cuts a multipart/form-data body into its parts as the bytes arrive, wherever the pieces happen
 * to be split. MultipartParser::create builds the delimiter from the boundary, feed appends to a
 * buffer and lets State::run take out what is complete, and finish hands over the form once the
 * closing boundary was read. State carries the phase, the part under way and the first failure,
 * which ends the parse for good. Each FormFile owns its file on disk, so a parse dropped midway
 * removes what it had written.
 */
#include "net/multipart.h"

#include "util/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "logger/log.h"
#include "net/extract.h"
#include "net/url.h"
#include "util/ascii.h"
#include "util/fd.h"

ZLOG_FILE_TARGET()

namespace zeri::net {

namespace {

// Transport padding after a boundary, up to its line break.
constexpr std::size_t kMaxBoundaryLine = 256;

}  // namespace

// ---- FormFile -------------------------------------------------------------------------------

FormFile::FormFile(FormFile&& o) noexcept
    : name(std::move(o.name)),
      filename(std::move(o.filename)),
      content_type(std::move(o.content_type)),
      path(std::move(o.path)),
      size(o.size) {
    // A moved-from path has no specified value, so it is emptied by hand: a path left there would
    // let the destructor of `o` remove the file that now belongs to this object.
    o.path.clear();
}

// The file held so far is removed before the new one is taken over, as nothing else would know its
// path afterwards. Self-assignment is skipped because discard() would delete the very file being
// kept.
FormFile& FormFile::operator=(FormFile&& o) noexcept {
    if (this != &o) {
        discard();
        name = std::move(o.name);
        filename = std::move(o.filename);
        content_type = std::move(o.content_type);
        path = std::move(o.path);
        size = o.size;
        o.path.clear();
    }
    return *this;
}

FormFile::~FormFile() { discard(); }

// An empty path means that no file is owned, which makes a second call harmless. A failed removal
// is ignored, since the destructor and the move assignment have nobody to report it to.
void FormFile::discard() noexcept {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove(path, ec);
    path.clear();
}

// Works once: success empties the path, and a later call gets the error. When both the rename and
// the copy fail the path stays, so the caller may try another destination, and the destructor
// still removes the file if none works.
std::expected<void, std::string> FormFile::persist(const std::filesystem::path& dest) {
    if (path.empty()) return std::unexpected(std::string("the upload is no longer there"));
    std::error_code ec;
    std::filesystem::rename(path, dest, ec);
    if (ec) {
        // Another file system: copy, then drop the temporary file.
        std::error_code copy_ec;
        // rename() replaces an existing file at `dest`, so the copy has to overwrite as well, or
        // the outcome would depend on which file system `dest` is on.
        std::filesystem::copy_file(path, dest, std::filesystem::copy_options::overwrite_existing, copy_ec);
        if (copy_ec) return std::unexpected(copy_ec.message());
        discard();
    }
    // After a rename the old name no longer belongs to this object. Were it kept, the destructor
    // would try to remove whatever stands there by then.
    path.clear();
    return {};
}

// When several fields share a name the first in body order is returned; the others are reached
// through `fields`. The pointer holds only as long as that vector is not changed.
const FormField* MultipartForm::field(std::string_view name) const {
    for (const auto& f : fields)
        if (f.name == name) return &f;
    return nullptr;
}

FormFile* MultipartForm::file(std::string_view name) {
    for (auto& f : files)
        if (f.name == name) return &f;
    return nullptr;
}

const FormFile* MultipartForm::file(std::string_view name) const {
    for (const auto& f : files)
        if (f.name == name) return &f;
    return nullptr;
}

// ---- parser ---------------------------------------------------------------------------------

struct MultipartParser::State {
    enum class Phase { Preamble, AfterBoundary, Head, Data, Done };

    MultipartLimits limits;
    std::string delimiter;  // "\r\n--" + boundary
    std::string buf;
    Phase phase = Phase::Preamble;
    std::size_t parts = 0;
    MultipartForm form;
    // Set by the first error and never reset: feed() and finish() return it from then on without
    // touching the buffer, which may have stopped in the middle of a part.
    std::optional<std::string> failure;

    // the part being read
    bool in_file = false;
    FormField field;
    FormFile file;
    // Open from begin_part to end_part of a file part; text parts do not use it.
    util::Fd fd;

    std::expected<void, std::string> fail(std::string why) {
        failure = why;
        return std::unexpected(std::move(why));
    }

    // Reads the header lines of one part and sets up `field` or `file` for the data that follows.
    // `head` comes without its closing blank line, so its last line has no CRLF and is taken
    // whole. Header names are compared in lower case, unknown ones are ignored, and of a repeated
    // one the last counts. An empty head fails for want of a Content-Disposition.
    std::expected<void, std::string> begin_part(std::string_view head) {
        if (++parts > limits.max_parts) return fail("too many parts");
        std::optional<std::string> disposition;
        std::string type;
        while (!head.empty()) {
            std::size_t eol = head.find("\r\n");
            std::string_view line = head.substr(0, eol);
            head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
            if (line.empty()) continue;
            std::size_t colon = line.find(':');
            if (colon == std::string_view::npos || colon == 0) return fail("malformed part header");
            std::string key = util::lower(util::trim(line.substr(0, colon)));
            std::string_view value = util::trim(line.substr(colon + 1));
            if (key == "content-disposition")
                disposition = std::string(value);
            else if (key == "content-type")
                type = std::string(value);
        }
        if (!disposition) return fail("part without Content-Disposition");
        // A view into `disposition`, which must stay unchanged while the parameters are read from
        // it.
        std::string_view d = *disposition;
        if (util::lower(util::trim(d.substr(0, d.find(';')))) != "form-data") return fail("part is not form-data");
        auto name = header_param(d, "name", false);
        if (!name || name->empty()) return fail("part without a name");
        std::optional<std::string> filename;
        if (auto ext = header_param(d, "filename*", false)) {
            // RFC 5987: charset'language'percent-encoded
            std::size_t q = ext->find('\'');
            std::size_t q2 = q == std::string::npos ? std::string::npos : ext->find('\'', q + 1);
            // With UTF-8''a%20b.txt the quotes are at 5 and 6, so the text from 7 on is decoded to
            // "a b.txt". With fewer than two quotes `filename` stays unset and the plain parameter
            // below is used.
            if (q2 != std::string::npos) filename = percent_decode(std::string_view(*ext).substr(q2 + 1));
        }
        if (!filename) filename = header_param(d, "filename", false);

        // Having a filename at all, not what it says, makes this a file part. The client's
        // filename is only stored; the name on disk comes from the template below.
        if (filename) {
            in_file = true;
            file = FormFile{};
            file.name = std::move(*name);
            file.filename = std::move(*filename);
            file.content_type = std::move(type);
            std::error_code ec;
            std::filesystem::path dir = limits.temp_dir.empty() ? std::filesystem::temp_directory_path(ec) : limits.temp_dir;
            if (ec) return fail("no temporary directory");
            std::string tmpl = (dir / "zeri-upload-XXXXXX").string();
            // mkstemp() replaces the X's in `tmpl` itself and creates the file in the same step,
            // so the path can be taken from `tmpl` only after the call. It is stored at once, so
            // that a failure later in the part still removes the file.
            fd = util::Fd(::mkstemp(tmpl.data()));
            if (!fd) return fail(std::string("can not create a temporary file : ") + std::strerror(errno));
            file.path = tmpl;
        } else {
            in_file = false;
            field = FormField{std::move(*name), std::string(), std::move(type)};
        }
        return {};
    }

    std::expected<void, std::string> part_data(std::string_view bytes) {
        if (bytes.empty()) return {};
        if (in_file) {
            // Written as a subtraction because file.size + bytes.size() could wrap with the
            // default limit, the largest 64-bit value. file.size never exceeds the limit, so the
            // difference can not go below zero.
            if (bytes.size() > limits.max_file_bytes - file.size) return fail("file part too large");
            if (!util::write_all(fd.get(), bytes.data(), bytes.size()))
                return fail(std::string("can not write a temporary file : ") + std::strerror(errno));
            file.size += bytes.size();
        } else {
            if (field.value.size() + bytes.size() > limits.max_field_bytes) return fail("field too large");
            field.value.append(bytes);
        }
        return {};
    }

    std::expected<void, std::string> end_part() {
        if (in_file) {
            // close() may be the first call to report a write that failed late, so the part joins
            // the form only after it succeeded.
            if (!fd.close()) return fail("can not write a temporary file");
            form.files.push_back(std::move(file));
            // The move leaves `size` as it was; a fresh object starts the next count from zero.
            file = FormFile{};
        } else {
            form.fields.push_back(std::move(field));
            field = FormField{};
        }
        return {};
    }

    // Each phase either consumes its piece of the buffer and goes round again, or returns success
    // to wait for more bytes. One feed() may thus pass through many parts, or through none.
    std::expected<void, std::string> run() {
        for (;;) {
            switch (phase) {
                case Phase::Preamble: {
                    std::size_t p = buf.find(delimiter);
                    if (p == std::string::npos) {
                        // Text before the first boundary is dropped, save for a tail one byte
                        // shorter than the delimiter, which may be its beginning. For boundary
                        // "ab" the delimiter has 6 bytes, so 5 are kept.
                        if (buf.size() >= delimiter.size()) buf.erase(0, buf.size() - (delimiter.size() - 1));
                        return {};
                    }
                    buf.erase(0, p + delimiter.size());
                    phase = Phase::AfterBoundary;
                    break;
                }
                case Phase::AfterBoundary: {
                    // Two bytes are needed to tell the closing "--" from the rest of a boundary
                    // line. Whatever follows the closing boundary is ignored.
                    if (buf.size() < 2) return {};
                    if (buf.compare(0, 2, "--") == 0) {
                        phase = Phase::Done;
                        buf.clear();
                        return {};
                    }
                    // The limits are on where the line or the head ends, not on what has come so
                    // far, so that a body reads the same however it is cut into pieces.
                    std::size_t eol = buf.find("\r\n");
                    if (eol == std::string::npos) {
                        // At 257 bytes the last may be the CR of a line break at 256, which is
                        // still allowed; from 258 on the line is surely too long.
                        if (buf.size() > kMaxBoundaryLine + 1) return fail("malformed boundary line");
                        return {};
                    }
                    if (eol > kMaxBoundaryLine) return fail("malformed boundary line");
                    // Only transport padding may follow a boundary on its line.
                    for (std::size_t i = 0; i < eol; ++i)
                        if (buf[i] != ' ' && buf[i] != '\t') return fail("malformed boundary line");
                    buf.erase(0, eol + 2);
                    phase = Phase::Head;
                    break;
                }
                case Phase::Head: {
                    std::size_t end;
                    std::size_t skip;
                    // A head that starts with its blank line has no header lines. Without this
                    // case the search for CRLF CRLF would run on into the part's data.
                    if (buf.starts_with("\r\n")) {
                        end = 0;
                        skip = 2;
                    } else {
                        end = buf.find("\r\n\r\n");
                        skip = 4;
                    }
                    if (end == std::string::npos) {
                        // The 3 spare bytes are a terminator that lacks its last byte: a head of
                        // just the permitted size may still be completed by the next feed.
                        if (buf.size() > limits.max_head_bytes + 3) return fail("part header too large");
                        return {};
                    }
                    if (end > limits.max_head_bytes) return fail("part header too large");
                    if (auto ok = begin_part(std::string_view(buf).substr(0, end)); !ok) return ok;
                    buf.erase(0, end + skip);
                    phase = Phase::Data;
                    break;
                }
                case Phase::Data: {
                    std::size_t p = buf.find(delimiter);
                    if (p == std::string::npos) {
                        // Keep what could be the start of a delimiter split across two feeds.
                        std::size_t keep = std::min(buf.size(), delimiter.size() - 1);
                        // With a 6-byte delimiter and 20 bytes buffered, 15 go to the part and 5
                        // wait. The buffer so stays small however large the file part is.
                        std::size_t flush = buf.size() - keep;
                        if (auto ok = part_data(std::string_view(buf).substr(0, flush)); !ok) return ok;
                        buf.erase(0, flush);
                        return {};
                    }
                    if (auto ok = part_data(std::string_view(buf).substr(0, p)); !ok) return ok;
                    if (auto ok = end_part(); !ok) return ok;
                    // The delimiter begins with CRLF, so the line break before a boundary goes
                    // with it and is not part of the data.
                    buf.erase(0, p + delimiter.size());
                    phase = Phase::AfterBoundary;
                    break;
                }
                case Phase::Done: buf.clear(); return {};
            }
        }
    }
};

// The constructor, moves and destructor are defined here because the header only declares State,
// and unique_ptr needs the full type to delete it. A moved-from parser holds no State and must not
// be fed or finished.
MultipartParser::MultipartParser(std::unique_ptr<State> s) : s_(std::move(s)) {}
MultipartParser::MultipartParser(MultipartParser&&) noexcept = default;
MultipartParser& MultipartParser::operator=(MultipartParser&&) noexcept = default;
MultipartParser::~MultipartParser() = default;

std::expected<MultipartParser, std::string> MultipartParser::create(std::string_view content_type,
                                                                    MultipartLimits limits) {
    std::string type = util::lower(util::trim(content_type.substr(0, content_type.find(';'))));
    if (type != "multipart/form-data") return std::unexpected(std::string("not multipart/form-data"));
    auto boundary = header_param(content_type, "boundary");
    // RFC 2046: 1 to 70 characters.
    if (!boundary || boundary->empty() || boundary->size() > 70)
        return std::unexpected(std::string("missing or invalid boundary"));
    auto s = std::make_unique<State>();
    s->limits = std::move(limits);
    s->delimiter = "\r\n--" + *boundary;
    // The first boundary may open the body without a line break before it.
    s->buf = "\r\n";
    return MultipartParser(std::move(s));
}

std::expected<void, std::string> MultipartParser::feed(std::string_view bytes) {
    if (s_->failure) return std::unexpected(*s_->failure);
    if (s_->phase == State::Phase::Done) return {};
    s_->buf.append(bytes);
    return s_->run();
}

// Moves the form out, so it is to be called once, after the last feed().
std::expected<MultipartForm, std::string> MultipartParser::finish() {
    if (s_->failure) return std::unexpected(*s_->failure);
    if (s_->phase != State::Phase::Done) {
        s_->failure = "missing closing boundary";
        return std::unexpected(*s_->failure);
    }
    return std::move(s_->form);
}

std::expected<MultipartForm, std::string> parse_multipart(std::string_view content_type, std::string_view body,
                                                          const MultipartLimits& limits) {
    auto parser = MultipartParser::create(content_type, limits);
    if (!parser) return std::unexpected(parser.error());
    if (auto ok = parser->feed(body); !ok) return std::unexpected(ok.error());
    return parser->finish();
}

std::expected<MultipartForm, Response> multipart_form(const Request& req, const MultipartLimits& limits) {
    auto ct = req.headers.get("content-type");
    if (!ct || media_type(req) != "multipart/form-data") return std::unexpected(refuse_content_type());
    auto form = parse_multipart(*ct, req.body, limits);
    if (!form) return std::unexpected(reply_text(400, "Multipart error: " + form.error()));
    return std::move(*form);
}

}  // namespace zeri::net
