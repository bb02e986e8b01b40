/*
 * Takes a file in chunks through a spool directory and joins them at their destination. While a
 * request body arrives, the sink feeds it to a multipart parser; upload_chunk then checks the
 * form, resolves the target directory and moves the chunk into a spool directory keyed by target
 * and file name, under its index. merge computes the same key, checks that chunks 0 to total-1
 * exist, writes them in order to a temporary file and renames that into place. The spool's byte
 * count is shared through spool_reserve and spool_release, so an exit after a reservation must
 * keep it in step with the disk.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "core/json.h"
#include "logger/log.h"
#include "net/extract.h"
#include "net/multipart.h"
#include "util/ascii.h"
#include "util/fd.h"
#include "util/files.h"
#include "util/names.h"
#include "util/printable.h"
#include "util/utf8.h"
#include "ws/content/files.h"
#include "ws/content/roots.h"
#include "ws/content/spool.h"
#include "ws/body_checks.h"
#include "ws/page.h"

ZLOG_FILE_TARGET()

namespace zeri::ws::content {

namespace {

// 50 MiB (50 * 1024 * 1024), applied to the body as a whole and also to the file part.
// UploadSink::write spells the number out in its message, so both change together.
constexpr std::uint64_t kFormLimit = 52'428'800;
constexpr std::size_t kTextLimit = 2'097'152;
constexpr std::size_t kCopyBuffer = 10'240;
// The highest chunk index an upload can store is 65535.
constexpr std::uint64_t kMaxChunks = 65'536;

net::Response form_error(unsigned status, std::string_view why) {
    return net::reply_text(status, fmt::format("Multipart error: {}", why));
}

// The parser's own texts for what failed on the disk rather than in the form.
bool is_disk_failure(std::string_view why) {
    // Only the start of the text counts, so a detail after it does no harm. The prefixes must stay
    // in step with the parser's wording, or a disk error is reported as a 400 instead of a 500.
    return why.starts_with("can not create a temporary file") || why.starts_with("can not write a temporary file") ||
           why.starts_with("no temporary directory");
}

// The upload form, parsed while it arrives: its file part goes straight to the spool.
class UploadSink final : public net::BodySink {
public:
    // A constructor has no reply to return, so a refusal is stored: write then drops the bytes
    // that still arrive and finish hands the refusal over.
    explicit UploadSink(const net::Request& req) {
        const auto type = net::media_type(req);
        if (type.empty()) {
            refusal_ = net::reply_text(400, "Content type error");
            return;
        }
        if (!type.starts_with("multipart/")) {
            refusal_ = net::reply_text(415, "Content type error");
            return;
        }
        auto root = spool_root();
        if (!root) {
            ZLOG_ERROR("{}", root.error());
            refusal_ = form_error(500, "no temporary directory");
            return;
        }
        net::MultipartLimits limits;
        limits.max_field_bytes = kTextLimit;
        limits.max_file_bytes = kFormLimit;
        limits.temp_dir = *root;
        auto parser = net::MultipartParser::create(*req.headers.get("content-type"), limits);
        if (!parser) {
            refusal_ = form_error(400, parser.error());
            return;
        }
        parser_.emplace(std::move(*parser));
    }

    void write(std::string_view bytes) override {
        if (refusal_ || !parser_) return;
        // Boundaries, part headers and text parts count too, because the sum is taken before
        // parsing. Exactly 52428800 bytes still pass; one more refuses the form.
        received_ += bytes.size();
        if (received_ > kFormLimit) return fail("the form is larger than 52428800 bytes");
        if (auto ok = parser_->feed(bytes); !ok) fail(ok.error());
    }

    // The form once the body is whole, or the refusal of the form reader.
    std::expected<net::MultipartForm, net::Response> finish() {
        // The refusal is moved out, so finish is meant to be called once.
        if (refusal_) return std::unexpected(std::move(*refusal_));
        auto form = parser_->finish();
        if (!form) return std::unexpected(form_error(is_disk_failure(form.error()) ? 500 : 400, form.error()));
        return std::move(*form);
    }

private:
    void fail(std::string why) {
        refusal_ = form_error(is_disk_failure(why) ? 500 : 400, why);
        parser_.reset();  // its temporary file goes with it
    }

    // Either this holds a parser or refusal_ is set: the constructor leaves it empty only along
    // with a refusal, and fail sets the one while resetting the other. finish relies on that when
    // it uses the parser unchecked.
    std::optional<net::MultipartParser> parser_;
    std::optional<net::Response> refusal_;
    std::uint64_t received_ = 0;
};

// `chunk` points into the parsed multipart form, which must therefore outlive this struct; the
// texts are copies of their own.
struct UploadForm {
    const net::FormFile* chunk = nullptr;
    std::uint16_t chunk_index = 0;
    std::uint16_t total_chunks = 0;
    std::string file_name;
    std::string dir;
};

// A text part: sent without a content type or as text/plain, UTF-8.
std::expected<std::string, net::Response> text_part(const net::MultipartForm& form, std::string_view name) {
    const auto* f = form.field(name);
    if (!f) return std::unexpected(form_error(400, fmt::format("missing field `{}`", name)));
    if (!f->content_type.empty()) {
        std::string_view t = f->content_type;
        // "text/plain ; charset=utf-8" is cut to "text/plain " and the loop then drops the blank.
        // Without a semicolon find gives npos and the whole text stays.
        t = t.substr(0, t.find(';'));
        while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
        if (!util::iequals(t, "text/plain"))
            return std::unexpected(form_error(400, fmt::format("field `{}` is not text", name)));
    }
    if (!util::is_valid_utf8(f->value))
        return std::unexpected(form_error(400, fmt::format("field `{}` is not valid utf-8", name)));
    return f->value;
}

// Fields are checked in a fixed order (chunk, chunk_index, total_chunks, file_name, dir), so with
// several at fault the first one decides the message.
std::expected<UploadForm, net::Response> read_form(const net::MultipartForm& form) {
    UploadForm out;
    out.chunk = form.file("chunk");
    if (!out.chunk) return std::unexpected(form_error(400, "missing field `chunk`"));
    for (auto [name, slot] : {std::pair{"chunk_index", &out.chunk_index}, std::pair{"total_chunks", &out.total_chunks}}) {
        auto text = text_part(form, name);
        if (!text) return std::unexpected(std::move(text.error()));
        auto n = ws::parse_page(*text);
        if (!n) return std::unexpected(form_error(400, fmt::format("field `{}` is not a number from 0 to 65535", name)));
        *slot = *n;
    }
    auto file_name = text_part(form, "file_name");
    if (!file_name) return std::unexpected(std::move(file_name.error()));
    auto dir = text_part(form, "dir");
    if (!dir) return std::unexpected(std::move(dir.error()));
    out.file_name = std::move(*file_name);
    out.dir = std::move(*dir);
    return out;
}

// The target directory of an upload, resolved inside the content nodes; the reply otherwise.
std::expected<Opened, net::Response> target_dir(std::string_view dir, std::string_view file_name,
                                                               std::string_view failed) {
    // The name is checked before the directory is opened: merge joins it to the target path and
    // renames onto it, so it has to be a single path component.
    if (!util::is_valid_name(file_name)) {
        ZLOG_WARN("the file name is not one name : {}", util::printable(file_name));
        return std::unexpected(net::reply_message(403, failed));
    }
    // O_PATH: only a place to create in, whatever it turns out to be
    auto opened = open_under_roots(dir, O_PATH);
    if (!opened) {
        ZLOG_WARN("the directory {} can not be used : {}", util::printable(dir), refusal_text(opened.error()));
        // Both cases carry the same text; only the status separates a directory outside the nodes
        // (403) from one that could not be opened (500).
        return std::unexpected(net::reply_message(opened.error() == kOutside ? 403 : 500, failed));
    }
    return std::move(*opened);
}

// Copies one chunk to the end of `out`; false with errno set when a read or write fails.
bool append_chunk(int chunk, int out) {
    std::vector<char> buf(kCopyBuffer);
    for (;;) {
        ssize_t n = ::read(chunk, buf.data(), buf.size());
        // A read interrupted by a signal before it got any data has lost nothing, so it is
        // repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (!util::write_all(out, buf.data(), static_cast<std::size_t>(n))) return false;
    }
}

}  // namespace

std::shared_ptr<net::BodySink> upload_sink(const net::Request& req) { return std::make_shared<UploadSink>(req); }

net::Task<net::Response> upload_chunk(net::Request& req) {
    // The body has already gone through the sink made by upload_sink; a request with another sink,
    // or none, gives a null pointer here.
    auto sink = std::dynamic_pointer_cast<UploadSink>(req.sink);
    if (!sink) co_return net::reply_text(400, "Content type error");
    auto parsed = sink->finish();
    if (!parsed) co_return std::move(parsed.error());
    auto form = read_form(*parsed);
    if (!form) co_return std::move(form.error());

    constexpr std::string_view kFailed = "upload file fail";
    auto dir = target_dir(form->dir, form->file_name, kFailed);
    if (!dir) co_return std::move(dir.error());
    auto root = spool_root();
    if (!root) {
        ZLOG_ERROR("{}", root.error());
        co_return net::reply_message(500, kFailed);
    }
    // read_form has found this part, so the pointer is not null. After the move form->chunk points
    // at an emptied object, so the size is taken from `chunk`.
    auto chunk = std::move(*parsed->file("chunk"));
    const std::uint64_t size = chunk.size;
    // The bytes are reserved before the chunk enters the spool. Each failure below gives them
    // back; on success they stay counted until the chunk is replaced or merge removes it.
    if (!spool_reserve(size)) {
        ZLOG_ERROR("the upload spool holds more than {} bytes, chunk refused", kSpoolCap);
        co_return net::reply_message(500, kFailed);
    }
    const std::string key = upload_key(dir->real, form->file_name);
    const auto key_dir = *root / key;
    // EEXIST is the usual result from the second chunk of a file on.
    if (::mkdir(key_dir.c_str(), 0700) != 0 && errno != EEXIST) {
        ZLOG_ERROR("{}", std::strerror(errno));
        spool_release(size);
        co_return net::reply_message(500, kFailed);
    }
    struct stat st {};
    // EEXIST does not tell what is there. lstat looks at the entry itself, so a symbolic link
    // fails the test even when it leads to a directory.
    if (::lstat(key_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        ZLOG_ERROR("the spool entry {} is not a directory", key);
        spool_release(size);
        co_return net::reply_message(500, kFailed);
    }
    const auto chunk_path = key_dir / std::to_string(form->chunk_index);
    // a chunk sent again replaces the earlier one, whose bytes leave the spool
    struct stat earlier {};
    // The old size has to be read before persist puts the new chunk in its place.
    const bool replaces = ::lstat(chunk_path.c_str(), &earlier) == 0 && S_ISREG(earlier.st_mode);
    const std::uint64_t replaced = replaces ? static_cast<std::uint64_t>(earlier.st_size) : 0;
    if (auto moved = chunk.persist(chunk_path); !moved) {
        ZLOG_ERROR("{}", moved.error());
        spool_release(size);
        co_return net::reply_message(500, kFailed);
    }
    // With 300 bytes replaced by 500, 500 were reserved and 300 are released now, so the count
    // grows by 200. A first-time chunk releases 0.
    spool_release(replaced);
    co_return net::reply_message(200, "upload file success");
}

net::Task<net::Response> merge(net::Request& req) {
    auto text = net::text_body(req);
    if (!text) co_return std::move(text.error());
    auto doc = json::parse(*text);
    if (!doc) co_return net::reply_message(400, "invalid request!");
    const auto* name_v = ws::find(*doc, "", "file_name");
    if (!name_v || !name_v->is_string()) co_return net::reply_message(400, "invalid request, the file_name is missing!");
    const auto* dir_v = ws::find(*doc, "", "dir");
    if (!dir_v || !dir_v->is_string()) co_return net::reply_message(400, "invalid request, the dir is missing!");
    const auto* total_v = ws::find(*doc, "", "total_chunks");
    if (!ws::has_type(total_v, ws::Type::Unsigned))
        co_return net::reply_message(400, "invalid request, the total_chunks is missing!");
    const std::string file_name(name_v->get_string());
    // Boost.JSON parses 5 as an int64 and uses uint64 only for numbers beyond that range, so both
    // kinds are read.
    const std::uint64_t total = total_v->is_uint64() ? total_v->get_uint64() : static_cast<std::uint64_t>(total_v->get_int64());

    constexpr std::string_view kFailed = "merge file fail";
    auto dir = target_dir(dir_v->get_string(), file_name, kFailed);
    if (!dir) co_return std::move(dir.error());
    auto root = spool_root();
    if (!root) {
        ZLOG_ERROR("{}", root.error());
        co_return net::reply_message(500, kFailed);
    }
    // The key has to come from the same two values as in upload_chunk, the resolved directory and
    // the file name, or the chunks are not found.
    const std::string key = upload_key(dir->real, file_name);
    const std::string final_path = (dir->real / file_name).string();

    // Every chunk must be there before anything is touched.
    const util::Fd chunks(::open((*root / key).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    std::vector<std::uint64_t> chunk_sizes;
    for (std::uint64_t i = 0; i < total; ++i) {
        struct stat st {};
        // The bound is tested first, so a total of 70000 ends at index 65536 at the latest,
        // without a lookup, and chunk_sizes cannot grow with whatever number the client sends.
        if (i >= kMaxChunks || !chunks ||
            ::fstatat(chunks.get(), std::to_string(i).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
            ZLOG_WARN("the chunk {} of {} is missing, nothing merged", i, util::printable(final_path));
            co_return net::reply_message(500, kFailed);
        }
        chunk_sizes.push_back(static_cast<std::uint64_t>(st.st_size));
    }

    const int dirfd = dir->fd.get();
    // named with our process id: a start after a kill in the middle removes it
    const std::string tmp = json::fresh_temp_name(file_name);
    // The temporary file lives in the target directory, so the rename below stays within one file
    // system. O_EXCL makes an existing file of that name an error instead of truncating it.
    util::Fd out(::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out) {
        ZLOG_WARN("Failed to create or truncate final file {}: {}", util::printable(final_path), std::strerror(errno));
        co_return net::reply_message(500, kFailed);
    }

    bool ok = true;
    for (std::uint64_t i = 0; i < total && ok; ++i) {
        const util::Fd in(::openat(chunks.get(), std::to_string(i).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!in || !append_chunk(in.get(), out.get())) {
            ZLOG_WARN("{}", std::strerror(errno));
            ok = false;
        }
    }
    // Some file systems report a failed write only on close, so the result counts before the
    // rename.
    if (!out.close()) ok = false;
    // the final name changes only now, in one step: a failure leaves the old file as it was
    if (ok && ::renameat(dirfd, tmp.c_str(), dirfd, file_name.c_str()) != 0) {
        ZLOG_WARN("Failed to create or truncate final file {}: {}", util::printable(final_path), std::strerror(errno));
        ok = false;
    }
    // The chunks are still in the spool at this point, so the same merge can be asked for again.
    if (!ok) {
        ::unlinkat(dirfd, tmp.c_str(), 0);
        co_return net::reply_message(500, kFailed);
    }
    // The merged file is already in place, so a failed removal is only logged. Its bytes stay
    // counted, because the chunk still takes up room in the spool.
    for (std::uint64_t i = 0; i < total; ++i) {
        const auto chunk = std::to_string(i);
        if (::unlinkat(chunks.get(), chunk.c_str(), 0) != 0) {
            ZLOG_WARN("meet error when remove temp file {}", util::printable((*root / key / chunk).string()));
            ZLOG_WARN("{}", std::strerror(errno));
        } else {
            spool_release(chunk_sizes[i]);
        }
    }
    // A total of 0 gets here without a spool directory, hence the test. The removal works only on
    // an empty directory, so chunks numbered from total upwards keep it in place.
    if (chunks) {
        ::unlinkat(AT_FDCWD, (*root / key).c_str(), AT_REMOVEDIR);
    }
    co_return net::reply_message(200, "upload file success");
}

}  // namespace zeri::ws::content
