/*
 * Moves a ready response into a coroutine that returns it.
 */
#include "common/access.h"

namespace zeri::common {

net::Task<net::Response> answer_now(net::Response resp) { co_return std::move(resp); }

}  // namespace zeri::common
