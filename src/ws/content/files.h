// The content file manager: listing, directories, deletion, chunked upload and merge, all
// confined to the content nodes' roots.
#pragma once
#include <boost/json.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "net/app.h"
#include "net/http.h"

namespace zeri::ws::content {

// One listed entry.
struct MediaFile {
    bool is_directory = false;
    std::string name;
    std::uint64_t size = 0;
    std::string modified;
};

// The entries of an open directory in reading order: directories and regular files (kinds from
// stat), size and time from lstat; names that are not UTF-8, work files of merges (temporary
// names with their owner's id) and anything else skipped.
std::vector<MediaFile> read_entries(int dirfd);
// The reply of one page (20 entries) of them.
boost::json::object file_page(const std::vector<MediaFile>& entries, std::uint16_t page);
// "2024-03-05 07:08:09" in local time.
std::string local_time_text(std::int64_t seconds);

net::Task<net::Response> list(net::Request& req);
net::Task<net::Response> add_dir(net::Request& req);
net::Task<net::Response> delete_file(net::Request& req);
net::Task<net::Response> upload_chunk(net::Request& req);
net::Task<net::Response> merge(net::Request& req);

// The upload route's body, parsed as it arrives.
std::shared_ptr<net::BodySink> upload_sink(const net::Request& req);

}  // namespace zeri::ws::content
