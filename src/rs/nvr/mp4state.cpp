/*
 * Reports one conversion task by its id. The stored record is completed with values worked out at
 * the time of the request, the elapsed time and the file size, and returned under data. A record
 * with gaps is logged but still answered with 200.
 */
#include <boost/json.hpp>
#include <filesystem>

#include "logger/log.h"
#include "rs/nvr/handlers.h"
#include "rs/nvr/tasks.h"

ZLOG_FILE_TARGET()

namespace zeri::rs::nvr {

namespace {

// Elapsed time never runs below 0, even when the clock was set back.
std::uint64_t since(std::uint64_t later, const boost::json::value* earlier) {
    // Boost.JSON keeps signed and unsigned integers as separate kinds, so both are accepted. A
    // missing, negative or non-integer start counts as 0, and the result is then the later time
    // itself.
    const std::uint64_t from = earlier && earlier->is_uint64() ? earlier->as_uint64()
                               : earlier && earlier->is_int64() && earlier->as_int64() > 0
                                   ? static_cast<std::uint64_t>(earlier->as_int64())
                                   : 0;
    return later > from ? later - from : 0;
}

// Zero is a valid value here, which matters because 0 is one of the states; negative numbers,
// doubles and texts give nothing.
std::optional<std::uint64_t> unsigned_of(const boost::json::value* v) {
    if (v && v->is_uint64()) return v->as_uint64();
    if (v && v->is_int64() && v->as_int64() >= 0) return static_cast<std::uint64_t>(v->as_int64());
    return std::nullopt;
}

}  // namespace

net::Task<net::Response> get_mp4_state(net::Request& req) {
    auto record = find_task(req.param("task_id"));
    if (!record) co_return net::reply_message(404, "the task is not exist");
    boost::json::object& r = *record;
    const auto state = unsigned_of(r.if_contains("state"));
    if (!state) {
        ZLOG_ERROR("can not get state in hashmap of the mp4 convert record");
    } else if (*state == 1) {
        // Measured up to now, so the value grows from one request to the next.
        r["spend_time_mill_second"] = since(now_ms(), r.if_contains("create_time"));
    } else if (*state == 0) {
        // Measured up to the stored completion time, so it stays fixed; without that time it is 0.
        r["spend_time_mill_second"] =
            since(unsigned_of(r.if_contains("complete_time")).value_or(0), r.if_contains("create_time"));
        // Looked up after the insertion above, since adding a member may move the object's
        // elements and leave an earlier pointer dangling.
        const auto* file = r.if_contains("absolute_file_name");
        if (file && file->is_string()) {
            std::error_code ec;
            const auto size = std::filesystem::file_size(std::string(file->as_string()), ec);
            if (ec)
                ZLOG_ERROR("meet exception when get the metadata of a file: {} ({})", ec.message(), ec.value());
            else
                r["file_size"] = static_cast<std::uint64_t>(size);
        } else {
            ZLOG_ERROR("can not get absolute_file_name in hashmap of the mp4 convert record");
        }
    }
    boost::json::object reply;
    reply["code"] = 200;
    reply["data"] = std::move(r);
    co_return net::reply_json(200, reply);
}

}  // namespace zeri::rs::nvr
