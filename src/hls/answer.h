// What a video-on-demand handler gives the dispatcher.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "net/http.h"

namespace zeri::hls {

struct Answer {
    std::string body;
    std::uint16_t status = 200;
    // For 200 replies: the reply belongs to a session and must not be cached.
    bool cache = false;
    // A segment sent from its file: `body` first, then `file_length` bytes of `file` from
    // `file_offset` on; or a body made while it goes out (see net::Response).
    std::shared_ptr<const net::OpenFile> file;
    std::uint64_t file_offset = 0;
    std::uint64_t file_length = 0;
    std::shared_ptr<net::BodySource> source;
};

inline Answer answer(std::uint16_t status, std::string body = {}) {
    Answer a;
    a.body = std::move(body);
    a.status = status;
    return a;
}

}  // namespace zeri::hls
