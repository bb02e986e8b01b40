// The broadcast routes that only relay a change: one row each.
#include "rs/vlive/handlers.h"
#include "rs/vlive/relay.h"
#include "rs/vlive/rows.h"

namespace zeri::rs::vlive {

// Each row is a namespace-scope constant, so the reference relay_vplan takes stays valid for as
// long as the coroutine is suspended.
net::Task<net::Response> add_vplan(net::Request& req) { co_return co_await relay_vplan(req, kAddPlan); }
net::Task<net::Response> edit_plan(net::Request& req) { co_return co_await relay_vplan(req, kEditPlan); }
net::Task<net::Response> delete_plan(net::Request& req) { co_return co_await relay_vplan(req, kDeletePlan); }
net::Task<net::Response> save_setting(net::Request& req) { co_return co_await relay_vplan(req, kSaveSetting); }
// Adding and editing a channel run the same body check; only the edit row has a text for a channel
// that is not there.
net::Task<net::Response> add_channel(net::Request& req) { co_return co_await relay_vplan(req, kAddChannel); }
net::Task<net::Response> edit_channel(net::Request& req) { co_return co_await relay_vplan(req, kEditChannel); }
net::Task<net::Response> delete_channel(net::Request& req) { co_return co_await relay_vplan(req, kDeleteChannel); }
// Start and stop name no body check: the channel comes from the path alone.
net::Task<net::Response> start_channel(net::Request& req) { co_return co_await relay_vplan(req, kStartChannel); }
net::Task<net::Response> stop_channel(net::Request& req) { co_return co_await relay_vplan(req, kStopChannel); }

}  // namespace zeri::rs::vlive
