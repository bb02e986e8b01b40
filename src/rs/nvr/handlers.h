// Handlers of the recording and MP4 routes of the REST server.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "net/http.h"

namespace zeri::rs::nvr {

net::Task<net::Response> find(net::Request& req);             // recording search
net::Task<net::Response> convert(net::Request& req);          // start a TS to MP4 conversion
net::Task<net::Response> get_mp4_state(net::Request& req);    // one conversion task
net::Task<net::Response> get_mp4_list(net::Request& req);     // MP4 files of a stream
net::Task<net::Response> dl_mp4_file(net::Request& req);      // download one
net::Task<net::Response> delete_mp4_file(net::Request& req);  // delete one

// The recording root of an application, from the configuration server's record setting.
net::Task<std::optional<std::string>> get_root_path(const core::Context& ctx, std::string app_name,
                                                    std::string_view log_target);

// The conversion itself: the segments in order into `output`, through the work file. Reports
// through the task record only. A payload above `small_mdat_limit` bytes gets the 64-bit mdat
// header (the tests lower it to reach that layout without writing gigabytes).
void process_ts_file(const std::string& task_id, const std::vector<std::string>& files, const std::string& output,
                     const std::string& work, std::uint64_t small_mdat_limit = 0xFFFFFFFFull - 8);

struct QueryInfo {
    std::optional<std::string> date, start_time, end_time, file_format;
};

struct StreamRange {
    std::optional<std::string> app_name, stream_name;
    std::optional<std::uint64_t> start_time, end_time, duration;
    std::optional<std::string> file_name;
};

}  // namespace zeri::rs::nvr

ZERI_JSON_DESCRIBE(zeri::rs::nvr::QueryInfo, date, start_time, end_time, file_format);
ZERI_JSON_DESCRIBE(zeri::rs::nvr::StreamRange, app_name, stream_name, start_time, end_time, duration, file_name);
