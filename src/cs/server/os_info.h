// Host information of GET /v1/cs/server/osInfo.
#pragma once
#include <cstdint>
#include <string>

#include "core/json.h"
#include "cs/server/os_info_reader.h"
#include "net/http.h"

namespace zeri::cs::server {

struct OsInfo {
    std::string os;
    std::string hostname;
    std::string arch;
    std::string release;
    double totalmem = 0;
    double freemem = 0;
    double avail = 0;
    double buffers = 0;
    double cached = 0;
    double swap_total = 0;
    double swap_free = 0;
    std::uint32_t cpunum = 0;
    double cpuspeed = 0;
    std::uint64_t proc_total = 0;
};

struct OsInfoMessage {
    std::uint16_t code = 200;
    OsInfo data;
};

// Kibibytes as GiB with two decimals, cut rather than rounded (8000000 gives 7.62).
double kib_to_gib(std::uint64_t kib);

// Asks every query of `reader` once; a failed one leaves its fields empty or 0.
OsInfo collect(const HostReader& reader);

// The reply body: {"code":200,"data":{...}}, a float that is not finite written as null.
boost::json::value to_json(const OsInfoMessage& msg);

// GET /v1/cs/server/osInfo
net::Task<net::Response> get_os_info(net::Request& req);

}  // namespace zeri::cs::server

ZERI_JSON_DESCRIBE(zeri::cs::server::OsInfo, os, hostname, arch, release, totalmem, freemem, avail, buffers,
                   cached, swap_total, swap_free, cpunum, cpuspeed, proc_total);
ZERI_JSON_DESCRIBE(zeri::cs::server::OsInfoMessage, code, data);
