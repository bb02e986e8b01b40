#include "hls/media.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "common/registry.h"
#include "common/vod_session.h"
#include "core/values.h"
#include "file_format/mp4/segment.h"
#include "file_format/ts/meta.h"
#include "file_format/ts/segment.h"
#include "file_format/ts/writer/segment.h"
#include "hls/address.h"
#include "hls/key.h"
#include "hls/masks.h"
#include "hls/names.h"
#include "hls/open_files.h"
#include "hls/playlist.h"
#include "logger/log.h"
#include "util/text.h"

namespace zeri::hls {
ZLOG_FILE_TARGET()

namespace {

constexpr std::uint64_t kMaxSegmentBytes = 512ull * 1024 * 1024;

// Gives `text` the size `n` and lets `fill` write every byte, with no zero-filling first. The
// capacity is made first: the resize_and_overwrite of our library may hand the writer a larger
// size than asked when it has to grow the string.
template <class Fill>
void fill_uninitialised(std::string& text, std::size_t n, Fill&& fill) {
    text.reserve(n);
    text.resize_and_overwrite(n, [&](char* p, std::size_t) {
        fill(p);
        return n;
    });
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

const EVP_CIPHER* aes_128_cbc() {
    // Fetched once: an implicit fetch on every init costs a provider look-up under a lock.
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
    return cipher;
}

// The reply's own handle on `file`: the reply may outlive the handler's.
std::shared_ptr<const net::OpenFile> reply_file(const file_format::MediaFile& file) {
    const int fd = ::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    return std::make_shared<const net::OpenFile>(fd);
}

// Whether the caches hold the index of the file at `path` as `file` describes it now.
bool index_cached(const std::string& path, const file_format::FileIdentity& file, bool is_ts) {
    if (is_ts) return cached_ts_index(path, file) != nullptr;
    return file_format::mp4::SEGMENT_LIST().get(path, file) != nullptr;
}

// A recorded segment below its stream's recording directory; nullopt when this branch does not
// answer (the request then goes on as one for an application named "darar_nvr").
std::optional<Answer> recorded_segment(const std::string& path, const std::vector<std::string_view>& parts,
                                       const std::string& client_ip) {
    const std::string app_name(parts[1]), stream(parts[2]);
    auto app = common::APP_CONF_LIST().find(app_name);
    if (!app) return std::nullopt;
    if (!all_safe_parts({parts.begin() + 1, parts.end()})) {
        ZLOG_WARN("the path of the recorded file is invalid : {}", path);
        return answer(404);
    }
    const auto& doc = app->doc();
    const auto white = split_list(core::text_at(doc, {"playback", "security", "white_ip_list"}));
    const auto black = split_list(core::text_at(doc, {"playback", "security", "black_ip_list"}));
    if (!check_remote_ip(client_ip, white, black)) {
        ZLOG_WARN("the client IP was blocked : {}", client_ip);
        return answer(403);
    }
    const std::string root = core::text_at(doc, {"record", "path"}).value_or("/usr/local/nvr");
    const std::string dir = root + "/" + app_name + "/" + stream;
    // A path that ends with the stream's name names no file: not answered here, like a missing one.
    const auto rest = recorded_file_of(path, app_name, stream);
    if (!rest) return std::nullopt;
    auto file = file_format::MediaFile::open_beneath(dir, *rest);
    if (!file) return std::nullopt;
    const auto size = file->size();
    if (!size) return std::nullopt;
    auto open = reply_file(*file);
    if (!open) return std::nullopt;
    Answer a = answer(200);
    a.file = std::move(open);
    a.file_length = *size;
    return a;
}

// Large enough that a segment takes a handful of reads, small enough to stay in the cache
// between the read, the cipher and the socket.
constexpr std::size_t kSealBlock = 128 * 1024;

// The blocks of finished segments, kept by each thread for the next ones: a fresh block each time
// would cost an allocation that maps and faults in its pages.
class SealBlocks {
public:
    using Block = std::unique_ptr<char[]>;
    static Block take() {
        auto& free = pool().free_;
        if (free.empty()) return Block(new char[kSealBlock + 16]);  // room for the padding block
        Block b = std::move(free.back());
        free.pop_back();
        return b;
    }
    static void give(Block b) {
        auto& free = pool().free_;
        if (b && free.size() < kKept) free.push_back(std::move(b));
    }

private:
    static constexpr std::size_t kKept = 16;
    static SealBlocks& pool() {
        thread_local SealBlocks p;
        return p;
    }
    std::vector<Block> free_;
};

// The segment encrypted block by block into one buffer, which the writer sends from before the
// next block is read.
class SealedSource final : public net::BodySource {
public:
    SealedSource(std::string head, std::shared_ptr<const net::OpenFile> file, std::uint64_t offset,
                 std::uint64_t length)
        : head_(std::move(head)), file_(std::move(file)), offset_(offset), left_(length),
          sealed_((head_.size() + length) / 16 * 16 + 16) {}
    ~SealedSource() override { SealBlocks::give(std::move(buf_)); }
    SealedSource(const SealedSource&) = delete;
    SealedSource& operator=(const SealedSource&) = delete;

    bool start(const std::array<std::uint8_t, 16>& key, const std::array<std::uint8_t, 16>& iv) {
        ctx_.reset(EVP_CIPHER_CTX_new());
        const EVP_CIPHER* cipher = aes_128_cbc();
        return cipher && ctx_ && EVP_EncryptInit_ex2(ctx_.get(), cipher, key.data(), iv.data(), nullptr) == 1;
    }

    std::uint64_t size() const override { return sealed_; }

    std::span<const char> next(std::size_t max) override {
        if (at_ == end_ && !refill()) return {};
        const std::size_t n = std::min(max, end_ - at_);
        const char* p = buf_.get() + at_;
        at_ += n;
        return {p, n};
    }

private:
    static constexpr std::size_t kBlock = kSealBlock;

    // The next block of plain text read and encrypted in place; false when the file ran short,
    // the cipher failed or everything was sent.
    bool refill() {
        if (done_) return false;
        if (!buf_) buf_ = SealBlocks::take();
        at_ = end_ = 0;
        std::size_t filled = 0;
        const std::size_t from_head = std::min(head_.size() - head_at_, kBlock);
        std::memcpy(buf_.get(), head_.data() + head_at_, from_head);
        head_at_ += from_head;
        filled = from_head;
        while (filled < kBlock && left_ > 0) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock - filled, left_));
            ssize_t r = ::pread(file_->fd(), buf_.get() + filled, want, static_cast<off_t>(offset_));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                ZLOG_ERROR("the segment file ended {} bytes early : {}", left_,
                           r < 0 ? std::strerror(errno) : "end of file");
                done_ = true;
                return false;
            }
            filled += static_cast<std::size_t>(r);
            offset_ += static_cast<std::uint64_t>(r);
            left_ -= static_cast<std::uint64_t>(r);
        }
        auto* bytes = reinterpret_cast<unsigned char*>(buf_.get());
        int out = 0;
        // CBC encrypts in place; whole blocks but for the last piece, so nothing waits inside.
        bool ok = EVP_EncryptUpdate(ctx_.get(), bytes, &out, bytes, static_cast<int>(filled)) == 1;
        if (ok && head_at_ == head_.size() && left_ == 0) {
            int last = 0;
            ok = EVP_EncryptFinal_ex(ctx_.get(), bytes + out, &last) == 1;
            out += last;
            done_ = true;
        }
        if (!ok) {
            ZLOG_ERROR("the cipher failed on a segment");
            done_ = true;
            return false;
        }
        end_ = static_cast<std::size_t>(out);
        return end_ > 0 || refill();
    }

    std::string head_;
    std::size_t head_at_ = 0;
    std::shared_ptr<const net::OpenFile> file_;
    std::uint64_t offset_;
    std::uint64_t left_;
    std::uint64_t sealed_;
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx_;
    SealBlocks::Block buf_;
    std::size_t at_ = 0, end_ = 0;
    bool done_ = false;
};

}  // namespace

std::expected<void, std::string> aes128_cbc_encrypt_in_place(std::string& data, const std::array<std::uint8_t, 16>& key,
                                                             const std::array<std::uint8_t, 16>& iv) {
    const EVP_CIPHER* const cipher = aes_128_cbc();
    // One context per worker thread, set up anew for every segment.
    thread_local const std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!cipher || !ctx || EVP_EncryptInit_ex2(ctx.get(), cipher, key.data(), iv.data(), nullptr) != 1)
        return std::unexpected("can not set up the cipher");
    const std::size_t plain = data.size();
    const std::size_t sealed = (plain / 16 + 1) * 16;  // PKCS#7: always one byte of padding at least
    bool ok = true;
    // CBC encrypts in place; the padding block goes into the bytes after the text, which nothing
    // reads before the cipher writes them.
    fill_uninitialised(data, sealed, [&](char* p) {
        auto* bytes = reinterpret_cast<unsigned char*>(p);
        std::size_t done = 0;
        // EVP takes int lengths: long bodies go in pieces of whole blocks.
        constexpr std::size_t kPiece = std::size_t{1} << 30;
        for (std::size_t at = 0; ok && at < plain; at += kPiece) {
            int written = 0;
            const int len = static_cast<int>(std::min(kPiece, plain - at));
            ok = EVP_EncryptUpdate(ctx.get(), bytes + done, &written, bytes + at, len) == 1;
            done += static_cast<std::size_t>(written);
        }
        int last = 0;
        ok = ok && EVP_EncryptFinal_ex(ctx.get(), bytes + done, &last) == 1 &&
             done + static_cast<std::size_t>(last) == sealed;
    });
    if (!ok) return std::unexpected("the cipher failed");
    return {};
}

std::expected<std::string, std::string> aes128_cbc_encrypt(std::string_view data, const std::array<std::uint8_t, 16>& key,
                                                           const std::array<std::uint8_t, 16>& iv) {
    std::string out;
    out.reserve(data.size() + 16);
    out.assign(data);
    auto done = aes128_cbc_encrypt_in_place(out, key, iv);
    if (!done) return std::unexpected(done.error());
    return out;
}

std::expected<TsSegment, std::string> ts_segment(const std::string& path, const file_format::FileIdentity& file,
                                                 std::uint16_t n) {
    namespace ts = file_format::ts;
    const auto psi = ts::get_psi(path, file);
    if (!psi) return std::unexpected("can not find the pat,pmt of the file in cache");
    const auto range = ts::get_ts_packet_range(path, file, n);
    if (!range) return std::unexpected(range.error());
    TsSegment seg;
    seg.head.reserve(2 * ts::kPacketSize);
    seg.head.append(reinterpret_cast<const char*>(psi->pat.data()), psi->pat.size());
    seg.head.append(reinterpret_cast<const char*>(psi->pmt.data()), psi->pmt.size());
    seg.offset = range->offset;
    seg.length = range->length;
    return seg;
}

std::expected<std::string, std::string> ts_segment_body(const file_format::MediaFile& file, const std::string& path,
                                                        std::uint16_t n) {
    const auto identity = file.identity();
    if (!identity) return std::unexpected(identity.error());
    auto seg = ts_segment(path, *identity, n);
    if (!seg) return std::unexpected(seg.error());
    // In memory: one that could not be (a damaged file's endless last segment) is refused
    // rather than cut short.
    if (seg->length > kMaxSegmentBytes) return std::unexpected(fmt::format("the segment holds {} bytes", seg->length));
    const std::size_t size = seg->head.size() + static_cast<std::size_t>(seg->length);
    std::string body;
    body.reserve(size + 16);  // room for the padding when it is encrypted in place
    std::expected<void, std::string> read;
    fill_uninitialised(body, size, [&](char* p) {
        auto* out = reinterpret_cast<std::uint8_t*>(p);
        std::copy(seg->head.begin(), seg->head.end(), p);
        read = file.read_exact_at(seg->offset, {out + seg->head.size(), static_cast<std::size_t>(seg->length)});
    });
    if (!read) return std::unexpected(read.error());
    return body;
}

std::expected<std::shared_ptr<net::BodySource>, std::string> sealed_source(
    std::string head, std::shared_ptr<const net::OpenFile> file, std::uint64_t offset, std::uint64_t length,
    const std::array<std::uint8_t, 16>& key, const std::array<std::uint8_t, 16>& iv) {
    auto source = std::make_shared<SealedSource>(std::move(head), std::move(file), offset, length);
    if (!source->start(key, iv)) return std::unexpected("can not set up the cipher");
    return source;
}

std::expected<std::string, std::string> mp4_segment_body(const file_format::MediaFile& file, const std::string& path,
                                                         std::uint16_t n) {
    // The list holds the snapshot of the metadata it was cut from: no lock is held while the
    // samples are read and remuxed.
    const auto identity = file.identity();
    if (!identity) return std::unexpected(identity.error());
    auto list = file_format::mp4::get_sample_list(path, *identity, n);
    if (!list) return std::unexpected(list.error());
    if (!list->audio) ZLOG_INFO("video only");
    return file_format::ts::writer::remux_segment(file, *list);
}

net::Task<Answer> handle_media(std::string path, std::string query, std::string client_ip) {
    auto parts = util::split(path, '/');
    parts.erase(parts.begin());
    if (parts.size() < 3) {
        ZLOG_WARN("url is invalid : {}", path);
        co_return answer(404);
    }
    if (parts[0] == "darar_nvr") {
        if (auto recorded = recorded_segment(path, parts, client_ip)) co_return std::move(*recorded);
    }

    auto app = common::VOD_APP_CONF_LIST().find(parts[0]);
    if (!app) {
        ZLOG_WARN("url is invalid : {}", path);
        co_return answer(404);
    }
    const auto& doc = app->doc();
    const std::string& app_name = app->name();
    const std::string_view segment_name = parts.back();
    const std::string_view file_name = parts[parts.size() - 2];
    const std::string relative = join(parts, 1, parts.size() - 1);
    const bool is_ts = file_name.ends_with(".ts");
    if (!is_ts && !file_name.ends_with(".mp4")) co_return answer(404);
    if (!all_safe_parts({parts.begin() + 1, parts.end() - 1})) {
        ZLOG_WARN("the path of the media file is invalid : {}", path);
        co_return answer(404);
    }
    const auto white = split_list(core::text_at(doc, {"security", "ip_white_list"}));
    const auto black = split_list(core::text_at(doc, {"security", "ip_black_list"}));
    if (!check_remote_ip(client_ip, white, black)) {
        ZLOG_WARN("the client IP was blocked : {}", client_ip);
        co_return answer(403);
    }

    const bool cdn_origin = core::bool_at(doc, {"hls", "cdn_origin"}) == true;
    std::string key_text;
    if (cdn_origin) {
        // No session carries the key: the key document itself decides, as it did for the playlist.
        auto key = read_key_document(app_name, relative);
        if (!key) co_return answer(500);
        if (*key) key_text = std::move((*key)->key);
    } else {
        const std::string_view sid = session_id_of(query);
        if (sid.empty()) {
            ZLOG_WARN("the sid in the query paramter is missing");
            co_return answer(404);
        }
        const std::string id(sid);
        auto session = common::VOD_SESSION_LIST().get(id);
        if (!session) {
            ZLOG_WARN("the sid in the url is invalid : {}", masked_sid(sid));
            co_return answer(404);
        }
        // A session admits the segments of the file it was opened for, nothing else.
        if (session->app_name != app_name || session->relative_path != relative) {
            ZLOG_WARN("the sid in the url belongs to another media : {}", masked_sid(sid));
            co_return answer(404);
        }
        if (!common::VOD_SESSION_LIST().touch(id, std::chrono::steady_clock::now())) {
            ZLOG_WARN("the sid in the url is invalid : {}", masked_sid(sid));
            co_return answer(404);
        }
        key_text = std::move(session->aes_key);
    }

    const auto n = segment_number(segment_name);
    if (!n) {
        ZLOG_WARN("the segment sequence in the url is invalid : {}", path);
        co_return answer(404);
    }
    const std::string storage = core::text_at(doc, {"storage_dir"}).value_or("");
    const std::string file_path = storage + "/" + relative;
    // A TS segment goes out from the file itself, kept open between requests so that a hot one
    // costs no open, stat and close of its own; an MP4 segment is remuxed from a handle of its own.
    std::optional<ServedFile> served;
    std::optional<file_format::MediaFile> file;
    const auto identity = [&]() -> std::expected<file_format::FileIdentity, std::string> {
        if (is_ts) {
            auto f = OPEN_MEDIA_FILES().open(storage, relative);
            if (!f) return std::unexpected(std::move(f.error()));
            served = std::move(*f);
            return served->identity;
        }
        auto f = file_format::MediaFile::open_beneath(storage, relative);
        if (!f) return std::unexpected(std::move(f.error()));
        file.emplace(std::move(*f));
        return file->identity();
    }();
    if (!identity) {
        file_format::MEDIA_CACHE().drop(file_path);  // what was read from it is no use now
        ZLOG_ERROR("can not open file : {}", file_path);
        ZLOG_ERROR("{}", identity.error());
        co_return answer(404);
    }
    // The index of the file as it is now: built here when the file changed since its playlist was
    // made, or its index was let go of meanwhile. A failed build (logged by it) leaves the segment
    // to fail below.
    if (!index_cached(file_path, *identity, is_ts)) {
        if (auto source = file_format::MediaFile::open_beneath(storage, relative)) {
            auto built =
                co_await segment_index(std::move(*source), file_path, is_ts ? "ts" : "mp4", playlist_settings(doc));
        }
    }

    std::optional<std::array<std::uint8_t, 16>> key;
    if (!key_text.empty()) {
        key = key_bytes(key_text);
        if (!key) {
            ZLOG_ERROR("the key of the file is no AES-128 key : {}", file_path);
            co_return answer(500);
        }
    }
    if (is_ts) {
        // Cut from the file as it lies: sent from it, or encrypted on the way.
        auto seg = ts_segment(file_path, *identity, *n);
        if (!seg) {
            ZLOG_ERROR("can not make the segment {} of the file : {} : {}", *n, file_path, seg.error());
            co_return answer(500);
        }
        // The range must be there now. It is sent without a copy, so what goes out follows the
        // file as it is then: a file cut short in place later can give a tail of zeros rather than
        // an aborted reply. Served files are replaced by rename, never rewritten in place.
        const std::uint64_t size = served->size;
        if (seg->offset > size || seg->length > size - seg->offset) {
            ZLOG_ERROR("can not make the segment {} of the file : {} : the file is shorter than the segment", *n,
                       file_path);
            co_return answer(500);
        }
        Answer a = answer(200);
        a.cache = !cdn_origin;
        if (key) {
            auto sealed = sealed_source(std::move(seg->head), std::move(served->file), seg->offset, seg->length, *key,
                                        segment_iv(*n));
            if (!sealed) {
                ZLOG_ERROR("can not encrypt the segment {} of the file : {} : {}", *n, file_path, sealed.error());
                co_return answer(500);
            }
            a.source = std::move(*sealed);
        } else {
            a.body = std::move(seg->head);
            a.file = std::move(served->file);
            a.file_offset = seg->offset;
            a.file_length = seg->length;
        }
        co_return a;
    }

    auto body = mp4_segment_body(*file, file_path, *n);
    if (!body) {
        ZLOG_ERROR("can not make the segment {} of the file : {} : {}", *n, file_path, body.error());
        co_return answer(500);
    }
    if (key) {
        auto sealed = aes128_cbc_encrypt_in_place(*body, *key, segment_iv(*n));
        if (!sealed) {
            ZLOG_ERROR("can not encrypt the segment {} of the file : {} : {}", *n, file_path, sealed.error());
            co_return answer(500);
        }
    }
    Answer a = answer(200);
    a.body = std::move(*body);
    a.cache = !cdn_origin;
    co_return a;
}

}  // namespace zeri::hls
