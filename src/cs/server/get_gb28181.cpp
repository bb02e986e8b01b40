/*
 * Serves the `local` section of the GB28181 settings through the shared read description.
 */
#include "cs/server/gb28181.h"
#include "cs/server/handlers.h"
#include "logger/log.h"

namespace zeri::cs::server {
ZLOG_TARGET("zeri::cs::server::get_gb28181");

namespace {
boost::json::value local_section(const boost::json::value& doc) {
    auto local = section_of(doc, "local");
    // Masks the local variable before it is returned; `doc` is const and stays as read.
    mask_secret(local, {"unified_password"});
    return local;
}
const ReadSpec kSpec = gb28181_read_spec(kLogTarget, local_section);
}  // namespace

net::Task<net::Response> get_gb28181(net::Request&) { co_return read_settings(kSpec); }

}  // namespace zeri::cs::server
