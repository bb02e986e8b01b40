// The console's one way to the REST server: the relay's rows against the REST server, and the
// two shapes every setting route has.
#pragma once
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/relay.h"
#include "net/http.h"
#include "net/router.h"

namespace zeri::ws {

using relay::Answer;
using relay::Body;
using relay::BodyCheck;
using relay::Cache;
using relay::Kind;
using relay::NotJson;
using relay::OkBody;
using relay::PeerWords;
using relay::QueryKey;
using relay::QueryRule;
using relay::Texts;
using Route = relay::Row;

using relay::add_query;
using relay::fill;
using relay::kInvalidRequest;
using relay::kNetworkException;
using relay::member;
using relay::query_value;
using relay::refusal;

inline constexpr const relay::Peer& kRest = relay::kRestServer;

// The two shapes every setting route has: a read relays `data`, a save checks its body and
// answers a text; both carry "Cache-Control: no-store".
Route setting_read(std::string_view pattern, std::string_view log_target, Texts texts);
Route setting_save(std::string_view pattern, std::string_view log_target, Texts texts, BodyCheck check);

std::vector<net::Route> entries(std::span<const Route> rows);

// Shape of the event lists: the body's `list` when it is an array (else none), paged by the
// query's `page` and `count_per_page` (1 and 20 when absent or unreadable).
net::Response paged_events(boost::json::value body, const net::Request& req, const Texts& texts);

}  // namespace zeri::ws
