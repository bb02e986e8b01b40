#include "rs/stream/engine_start.h"

#include "logger/log.h"

ZLOG_TARGET("zeri::rs::stream::common")

namespace zeri::rs::stream::common {

// placeholder until the group builder lands
net::Task<unsigned> let_engine_start_stream(boost::json::object, boost::json::object) {
    co_return 500u;
}

}  // namespace zeri::rs::stream::common
