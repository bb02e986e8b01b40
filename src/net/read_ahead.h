// A body read ahead of the writer that sends it, by a task of its own and up to a bound: while a
// slow client takes what was read, the source (a peer's answer passed on) goes on being read at
// the client's pace, instead of only when the client's socket has room for a whole piece.
#pragma once
#include <cstddef>
#include <memory>

#include "net/http.h"

namespace zeri::net {

// `source` read ahead by up to about `bytes`, handed on in slices of 64 KiB at most whatever the
// size of its pieces, so that each slice a slow client takes lets the next one be read. The task
// starts with the first read of the body; it ends when the source ends or fails, or the body is
// dropped.
std::shared_ptr<BodyStream> read_ahead(std::shared_ptr<BodyStream> source, std::size_t bytes);

}  // namespace zeri::net
