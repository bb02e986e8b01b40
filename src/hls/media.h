// Segment requests: a segment of a stored TS or MP4 file (cut or remuxed, encrypted when the
// file has a key) and a recorded segment file of a live stream.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "file_format/file.h"
#include "hls/answer.h"
#include "net/http.h"

namespace zeri::hls {

// Answers a path that ends in "media_<N>.ts" or in a recorded file's five numbers and ".ts".
net::Task<Answer> handle_media(std::string path, std::string query, std::string client_ip);

// AES-128-CBC with PKCS#7 padding (always at least one byte) over the whole of `data`.
std::expected<void, std::string> aes128_cbc_encrypt_in_place(std::string& data, const std::array<std::uint8_t, 16>& key,
                                                             const std::array<std::uint8_t, 16>& iv);
std::expected<std::string, std::string> aes128_cbc_encrypt(std::string_view data, const std::array<std::uint8_t, 16>& key,
                                                           const std::array<std::uint8_t, 16>& iv);

// Segment N of a stored TS file as it goes out: the file's PAT and PMT, then one range of the
// file (its packets first to last), from the index cached for the file as `file` describes it now.
// The error (a text for the log) means a 500.
struct TsSegment {
    std::string head;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};
std::expected<TsSegment, std::string> ts_segment(const std::string& path, const file_format::FileIdentity& file,
                                                 std::uint16_t n);

// The bytes of segment N of a stored file, in memory: the file's PAT and PMT and the segment's
// packets, from the index cached for the open file as it is now. The error (a text for the log)
// means a 500.
std::expected<std::string, std::string> ts_segment_body(const file_format::MediaFile& file, const std::string& path,
                                                        std::uint16_t n);
std::expected<std::string, std::string> mp4_segment_body(const file_format::MediaFile& file, const std::string& path,
                                                         std::uint16_t n);

// `head` and then `length` bytes of `file` from `offset` on, encrypted as aes128_cbc_encrypt
// does while they go out: read in large blocks into one buffer and encrypted there with one
// cipher context. A file that turns out shorter ends the body early (the reply is aborted).
std::expected<std::shared_ptr<net::BodySource>, std::string> sealed_source(
    std::string head, std::shared_ptr<const net::OpenFile> file, std::uint64_t offset, std::uint64_t length,
    const std::array<std::uint8_t, 16>& key, const std::array<std::uint8_t, 16>& iv);

}  // namespace zeri::hls
