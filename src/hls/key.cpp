/*
 * Loads the AES key document of a media file and derives the key bytes and IVs that its segments
 * are encrypted with. read_key_document keeps a missing document apart from an unusable one,
 * because the first means clear delivery and the second a refusal. It tests the key text with
 * key_bytes but hands on the text, which handle_media decodes again for each encrypted segment.
 */
#include "hls/key.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/json.h"
#include "logger/log.h"
#include "util/ascii.h"
#include "util/files.h"
#include "util/mask_url.h"
#include "util/paths.h"

namespace zeri::hls {
ZLOG_TARGET("zeri::hls::playlist");

std::expected<std::optional<common::AesKey>, std::monostate> read_key_document(const std::string& app_name,
                                                                               const std::string& relative_path) {
    namespace fs = std::filesystem;
    const std::string keys_dir = "conf/" + app_name + "/keys";
    const std::string path = keys_dir + "/" + relative_path + ".key";
    std::error_code ec;
    // The last link is not followed, so a dangling link counts as a document that is there: it
    // fails at the open instead of passing for a missing key.
    const auto status = fs::symlink_status(path, ec);
    if (ec || status.type() == fs::file_type::not_found) {
        // Not found may come with or without an error code. A parent that is no directory also
        // means no document; other errors, such as a denied search, refuse the file.
        if (!ec || ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
            return std::optional<common::AesKey>();
        ZLOG_ERROR("can not read the key file : {} : {}", path, ec.message());
        return std::unexpected(std::monostate{});
    }
    // read through what this open checked: no link swapped in afterwards leads elsewhere
    auto fd = util::open_beneath(keys_dir, relative_path + ".key", O_RDONLY);
    // A permission error is let through here so that it is logged below as an unreadable file, not
    // as one outside the directory.
    if (!fd && fd.error() != EACCES) {
        ZLOG_ERROR("the key file is not below the key directory of the application : {}", path);
        return std::unexpected(std::monostate{});
    }
    auto text = fd ? util::read_file_text(*fd)
                   : std::expected<std::string, util::FileError>(std::unexpected(util::FileError{util::FileError::Open, std::strerror(EACCES)}));
    if (!text) {
        ZLOG_ERROR("can not read the key file : {} : {}", path, text.error().text);
        return std::unexpected(std::monostate{});
    }
    auto key = common::read_aes_key(*text);
    if (!key) {
        ZLOG_ERROR("the key file is invalid : {} : {}", path, key.error());
        return std::unexpected(std::monostate{});
    }
    if (!key_bytes(key->key)) {
        ZLOG_ERROR("the key file holds no AES-128 key : {}", path);
        return std::unexpected(std::monostate{});
    }
    return std::optional<common::AesKey>(std::move(*key));
}

std::string describe_key(const common::AesKey& key) {
    boost::json::object o;
    o["key"] = util::kMaskedValue;
    o["url"] = util::mask_url(key.url);
    return json::compact(o);
}

std::optional<std::array<std::uint8_t, 16>> key_bytes(std::string_view key_text) {
    // Characters after the 32nd are neither used nor checked.
    if (key_text.size() < 32) return std::nullopt;
    std::array<std::uint8_t, 16> key{};
    for (std::size_t k = 0; k < 16; ++k) {
        const int hi = util::hex_value(key_text[2 * k]);
        const int lo = util::hex_value(key_text[2 * k + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // The pair "1f" gives 1 * 16 + 15 = 31.
        key[k] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return key;
}

std::array<std::uint8_t, 16> segment_iv(std::uint16_t n) {
    std::array<std::uint8_t, 16> iv{};
    // Segment 300 is 0x012c, so byte 14 is 1 and byte 15 is 44.
    iv[14] = static_cast<std::uint8_t>(n >> 8);
    iv[15] = static_cast<std::uint8_t>(n & 0xff);
    return iv;
}

}  // namespace zeri::hls
