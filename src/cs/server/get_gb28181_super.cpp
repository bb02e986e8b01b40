/*
 * Serves the `cascade` section of the GB28181 settings through the shared read description.
 */
#include "cs/server/gb28181.h"
#include "cs/server/handlers.h"
#include "logger/log.h"

namespace zeri::cs::server {
ZLOG_TARGET("zeri::cs::server::get_gb28181_super");

namespace {
boost::json::value cascade_section(const boost::json::value& doc) {
    auto cascade = section_of(doc, "cascade");
    // The password sits one level deeper here, at `superior.unified_password`, hence the two-part
    // path.
    mask_secret(cascade, {"superior", "unified_password"});
    return cascade;
}
const ReadSpec kSpec = gb28181_read_spec(kLogTarget, cascade_section);
}  // namespace

net::Task<net::Response> get_gb28181_super(net::Request&) { co_return read_settings(kSpec); }

}  // namespace zeri::cs::server
