// The key document of a media file, conf/<app>/keys/<relative path>.key, and what AES-128 takes
// from it.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/vod_conf.h"

namespace zeri::hls {

// nullopt inside: the file has no key document and is served in the clear. The error (logged
// here) is a key document that is there but of no use: outside its directory, unreadable, not an
// AesKey, or a key text that is no AES-128 key. Such a file is not served at all.
std::expected<std::optional<common::AesKey>, std::monostate> read_key_document(const std::string& app_name,
                                                                               const std::string& relative_path);

// The key document for a log line, its key masked.
std::string describe_key(const common::AesKey& key);

// Key bytes from the first 32 characters of the key text (hexadecimal pairs, either case).
std::optional<std::array<std::uint8_t, 16>> key_bytes(std::string_view key_text);

// IV of segment N: 14 zero bytes and N big-endian.
std::array<std::uint8_t, 16> segment_iv(std::uint16_t n);

}  // namespace zeri::hls
