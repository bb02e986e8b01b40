// The steps the MP4 download and delete routes share: the file named by the last path segment,
// the recording root, and the check that the file lies in the stream's directory.
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "net/http.h"
#include "util/fd.h"

namespace zeri::rs::nvr {

struct Mp4File {
    std::string path;  // as requested, decoded
    std::string name;  // its last component
    // The directory that holds it, opened below the stream's; when nothing is there to reach,
    // none, and the callers' open or unlink of `path` fails.
    util::Fd dir;
};

// The file of the request, or the reply that refuses it.
net::Task<std::expected<Mp4File, net::Response>> locate_mp4_file(net::Request& req, std::string_view log_target);

}  // namespace zeri::rs::nvr
