/*
 * Gathers host facts into one record and replies with it as JSON. `get_os_info` runs `collect`
 * over the system reader on each request, with no caching, and `to_json` prepares the result for
 * output. A query that fails leaves its defaults in place, so the reply is still a 200.
 */
#include "cs/server/os_info.h"

#include <cmath>

#include "logger/log.h"

namespace zeri::cs::server {
ZLOG_FILE_TARGET()

double kib_to_gib(std::uint64_t kib) {
    // floor(kib * 100 / 2^20) without the product overflowing
    constexpr std::uint64_t kPerGib = 1048576;
    // Whole GiB and remainder are scaled apart: 16000000 KiB is 15 GiB and 271360 KiB over, giving
    // 1500 + 25 = 1525 hundredths, or 15.25.
    const std::uint64_t hundredths = (kib / kPerGib) * 100 + (kib % kPerGib) * 100 / kPerGib;
    return static_cast<double>(hundredths) / 100.0;
}

OsInfo collect(const HostReader& reader) {
    OsInfo info;
    if (auto machine = reader.machine()) info.arch = std::move(*machine);
    if (auto name = reader.hostname()) info.hostname = std::move(*name);
    if (auto os = reader.os_type()) {
        info.os = std::move(*os);
        // The release text is asked for on Linux only; elsewhere it stays empty.
        if (info.os == "Linux")
            if (auto rel = reader.os_release(); rel && rel->pretty_name) info.release = std::move(*rel->pretty_name);
    }
    if (auto mem = reader.mem_info()) {
        info.totalmem = kib_to_gib(mem->total);
        info.freemem = kib_to_gib(mem->free);
        info.avail = kib_to_gib(mem->avail);
        info.buffers = kib_to_gib(mem->buffers);
        info.cached = kib_to_gib(mem->cached);
        info.swap_total = kib_to_gib(mem->swap_total);
        info.swap_free = kib_to_gib(mem->swap_free);
    }
    if (auto n = reader.cpu_num()) info.cpunum = *n;
    // MHz to GHz, converted to double before dividing so that 2400 gives 2.4 and not 2.
    if (auto mhz = reader.cpu_speed_mhz()) info.cpuspeed = static_cast<double>(*mhz) / 1000.0;
    if (auto n = reader.proc_total()) info.proc_total = *n;
    return info;
}

boost::json::value to_json(const OsInfoMessage& msg) {
    auto v = json::write_record(msg);
    // JSON has no notation for infinity or NaN. Only direct members of `data` are visited, which
    // suffices while `OsInfo` stays flat.
    if (auto* data = v.as_object()["data"].if_object())
        for (auto& [key, value] : *data)
            if (auto* d = value.if_double(); d && !std::isfinite(*d)) value = nullptr;
    return v;
}

net::Task<net::Response> get_os_info(net::Request&) {
    co_return net::reply_json(200, to_json(OsInfoMessage{.code = 200, .data = collect(system_reader())}));
}

}  // namespace zeri::cs::server
