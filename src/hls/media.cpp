#include "hls/media.h"

#include <openssl/evp.h>

#include <charconv>
#include <memory>

#include "common/registry.h"
#include "common/vod_session.h"
#include "core/values.h"
#include "file_format/mp4/segment.h"
#include "file_format/ts/meta.h"
#include "file_format/ts/segment.h"
#include "hls/key.h"
#include "hls/ts/segment.h"
#include "logger/log.h"

namespace zeri::hls {
ZLOG_TARGET("zeri::hls::media");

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
    const std::string prefix = "/darar_nvr/" + app_name + "/" + stream;
    if (!path.starts_with(prefix)) return answer(404);
    auto file = file_format::MediaFile::open_beneath(dir, path.substr(prefix.size() + 1));
    if (!file) return std::nullopt;
    const auto size = file->size();
    if (!size || *size > kMaxSegmentBytes) return std::nullopt;
    const auto len = static_cast<std::size_t>(*size);
    std::string bytes;
    bool ok = false;
    fill_uninitialised(bytes, len, [&](char* p) { ok = file->read_exact_at(0, {reinterpret_cast<std::uint8_t*>(p), len}).has_value(); });
    if (!ok) return std::nullopt;
    return Answer{std::move(bytes), 200, false};
}

}  // namespace

std::expected<void, std::string> aes128_cbc_encrypt_in_place(std::string& data, const std::array<std::uint8_t, 16>& key,
                                                             const std::array<std::uint8_t, 16>& iv) {
    // Fetched once: an implicit fetch on every init costs a provider look-up under a lock.
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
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

std::expected<std::string, std::string> ts_segment_body(const file_format::MediaFile& file, const std::string& path,
                                                        std::uint16_t n) {
    namespace ts = file_format::ts;
    const auto psi = ts::get_psi(path);
    if (!psi) return std::unexpected("can not find the pat,pmt of the file in cache");
    const auto range = ts::get_ts_packet_range(path, n);
    if (!range) return std::unexpected(range.error());
    // A segment is sent from memory; one that could not be (a damaged file's endless last
    // segment) is refused rather than cut short.
    if (range->length > kMaxSegmentBytes) return std::unexpected(fmt::format("the segment holds {} bytes", range->length));
    const std::size_t size = 2 * ts::kPacketSize + static_cast<std::size_t>(range->length);
    std::string body;
    body.reserve(size + 16);  // room for the padding when it is encrypted in place
    std::expected<void, std::string> read;
    fill_uninitialised(body, size, [&](char* p) {
        auto* out = reinterpret_cast<std::uint8_t*>(p);
        std::copy(psi->pat.begin(), psi->pat.end(), out);
        std::copy(psi->pmt.begin(), psi->pmt.end(), out + ts::kPacketSize);
        read = file.read_exact_at(range->offset, {out + 2 * ts::kPacketSize, static_cast<std::size_t>(range->length)});
    });
    if (!read) return std::unexpected(read.error());
    return body;
}

std::expected<std::string, std::string> mp4_segment_body(const file_format::MediaFile& file, const std::string& path,
                                                         std::uint16_t n) {
    // The list holds the snapshot of the metadata it was cut from: no lock is held while the
    // samples are read and remuxed.
    auto list = file_format::mp4::get_sample_list(path, n);
    if (!list) return std::unexpected(list.error());
    if (!list->audio) ZLOG_INFO("video only");
    return ts::remux_segment(file, *list);
}

net::Task<Answer> handle_media(std::string path, std::string query, std::string client_ip) {
    auto parts = split(path, '/');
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
    auto file = file_format::MediaFile::open_beneath(storage, relative);
    if (!file) {
        ZLOG_ERROR("can not open file : {}", file_path);
        ZLOG_ERROR("{}", file.error());
        co_return answer(404);
    }

    auto body = is_ts ? ts_segment_body(*file, file_path, *n) : mp4_segment_body(*file, file_path, *n);
    if (!body) {
        ZLOG_ERROR("can not make the segment {} of the file : {} : {}", *n, file_path, body.error());
        co_return answer(500);
    }
    if (!key_text.empty()) {
        const auto key = key_bytes(key_text);
        if (!key) {
            ZLOG_ERROR("the key of the file is no AES-128 key : {}", file_path);
            co_return answer(500);
        }
        auto sealed = aes128_cbc_encrypt_in_place(*body, *key, segment_iv(*n));
        if (!sealed) {
            ZLOG_ERROR("can not encrypt the segment {} of the file : {} : {}", *n, file_path, sealed.error());
            co_return answer(500);
        }
    }
    co_return Answer{std::move(*body), 200, !cdn_origin};
}

}  // namespace zeri::hls
