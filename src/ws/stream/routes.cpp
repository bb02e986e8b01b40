/*
 * Gathers the stream actions into router entries and runs the recording search. Stop and record
 * actions on one stream are rows of kRows, and their batches reuse run_batch through constants
 * with static storage. The recording search has its own row, because find_recording must first
 * decide which REST server to ask: remote_root reads that from the query, and the relay then runs
 * against either the request's own context or a changed copy of it.
 */
#include "ws/stream/routes.h"

#include "net/extract.h"
#include "ws/body_checks.h"
#include "ws/relay_rows.h"
#include "ws/stream/batch.h"
#include "ws/stream/list.h"

namespace zeri::ws::stream {

namespace {

const Route kRows[] = {
    {.method = net::PUT,
     .pattern = "/v1/apps/{app_name}/streams/{stream_name}/stop",
     .ok_body = relay::OkBody::Skipped,
     .texts = {.ok = "stop stream success!", .failed = "stop stream fail,internal error!",
               .not_found = "the stream referred is not exist!"},
     .log_target = "zeri::ws::stream::stop"},
    {.method = net::PUT,
     .pattern = "/v1/apps/{app_name}/streams/{stream_name}/record/start",
     .ok_body = relay::OkBody::Skipped,
     .texts = {.ok = "start record success!", .failed = "start record fail,internal error!",
               .not_found = "the stream referred is not exist!"},
     .log_target = "zeri::ws::stream::record"},
    {.method = net::PUT,
     .pattern = "/v1/apps/{app_name}/streams/{stream_name}/record/stop",
     .ok_body = relay::OkBody::Skipped,
     .texts = {.ok = "stop record success!", .failed = "stop record fail,internal error!",
               .not_found = "the stream referred is not exist!"},
     .log_target = "zeri::ws::stream::record"},
};

// For app `live` and the name `cam1` the path becomes v1/apps/live/streams/cam1/stop.
constexpr Batch kStopBatch{net::PUT, "v1/apps/{app_name}/streams/", "/stop", "send stop stream request success!",
                           "zeri::ws::stream::batch_stop"};
// Shares its log target with the record stop batch and with the two single-stream record rows, so
// one filter shows them together.
constexpr Batch kRecordStartBatch{net::PUT, "v1/apps/{app_name}/streams/", "/record/start", "start record success!",
                                  "zeri::ws::stream::batch_record"};
constexpr Batch kRecordStopBatch{net::PUT, "v1/apps/{app_name}/streams/", "/record/stop", "stop record success!",
                                 "zeri::ws::stream::batch_record"};

// ---- recording search ------------------------------------------------------------------------
constexpr QueryKey kRecordingQuery[] = {
    {"date", QueryRule::Required},     {"start_time", QueryRule::Required}, {"end_time", QueryRule::Required},
    {"file_format", QueryRule::Required}, {"remote_ip", QueryRule::Local},  {"port", QueryRule::Local},
};

// A `list` that is missing or no array becomes an empty one, so the console gets an array either
// way.
net::Response recording_list(boost::json::value body, const net::Request&, const ws::Texts&) {
    auto list = ws::member(body, "list");
    return net::reply_list(list.is_array() ? std::move(list) : boost::json::value(boost::json::array()));
}

// Kept out of kRows, since ws::entries would route it straight to the relay and pass by
// find_recording.
const Route kRecording{
    .pattern = "/v1/apps/{app_name}/streams/{stream_name}/recording",
    .kind = Kind::Own,
    .texts = {.not_json = "find recording fail, internal error",
              .failed = "find recording fail,internal error!",
              .not_found = "the stream referred is not exist!"},
    .log_target = "zeri::ws::stream::find_recording",
    .query = kRecordingQuery,
    .shape = recording_list,
};

// The other REST server named by `remote_ip` and `port`: "" for none, else its root URL.
std::expected<std::string, net::Response> remote_root(const net::Request& req) {
    // Two layers: the outer result holds a refusal of the query itself, the inner optional is
    // empty when the key is not there.
    auto ip = ws::query_value(req, "remote_ip");
    if (!ip) return std::unexpected(std::move(ip.error()));
    auto port = ws::query_value(req, "port");
    if (!port) return std::unexpected(std::move(port.error()));
    std::uint32_t number = 0;
    if (*port) {
        const auto& text = **port;
        // The limit of five digits keeps std::stoul far from overflow and runs before it. `99999`
        // passes here and is refused by the range test below; `0`, an empty text and `80a` are
        // refused too.
        bool ok = !text.empty() && text.size() <= 5;
        for (char c : text) ok = ok && c >= '0' && c <= '9';
        if (ok) number = static_cast<std::uint32_t>(std::stoul(text));
        if (!ok || number == 0 || number > 65535)
            return std::unexpected(net::refuse_query("invalid value for `port`: expected a port from 1 to 65535"));
    }
    // Both keys are needed to name another server; with one alone the request stays with ours. A
    // bad port has been refused by now even if `remote_ip` is absent.
    if (!*ip || !*port || (*ip)->empty()) return std::string();
    // has_type examines a JSON value, so the query text is wrapped in one.
    const boost::json::value host = boost::json::string(**ip);
    if (!ws::has_type(&host, ws::Type::Host)) return std::unexpected(net::reply_message(400, ws::kInvalidRequest));
    // A colon can only come from an IPv6 host here, which a URL needs in brackets so that its
    // colons are not read as the port's: `::1` becomes `[::1]`.
    const bool v6 = (*ip)->find(':') != std::string::npos;
    return fmt::format("http://{}{}{}:{}/", v6 ? "[" : "", **ip, v6 ? "]" : "", number);
}

}  // namespace

// Errors in `remote_ip` or `port` are answered before a REST request is made.
net::Task<net::Response> find_recording(net::Request& req) {
    auto remote = remote_root(req);
    if (!remote) co_return std::move(remote.error());
    if (remote->empty()) co_return co_await relay::run(ws::kRest, kRecording, req);
    // the REST server the query names stands in for ours, for this request only
    core::Context there = *req.context;
    // Set on the copy, so the context that req pointed to keeps its root. The copy lives in the
    // coroutine frame and stays valid while the relay is suspended.
    there.rest_root = std::move(*remote);
    const core::Context* ours = std::exchange(req.context, &there);
    auto reply = co_await relay::run(ws::kRest, kRecording, req);
    // `there` ends with this frame while req belongs to the caller, so the pointer goes back
    // before the reply is returned.
    req.context = ours;
    co_return reply;
}

// The batch paths stay apart from the rows with a {stream_name}: streams/stop/batch ends in
// `batch`, not `stop`, and streams/record/stop/batch has `stop` where the row has `record`. The
// list and the recording search have handlers of their own, so they are added by hand.
std::vector<net::Route> routes() {
    auto out = ws::entries(kRows);
    out.push_back(batch_route(net::PUT, "/v1/apps/{app_name}/streams/stop/batch", kStopBatch));
    out.push_back(batch_route(net::PUT, "/v1/apps/{app_name}/streams/record/start/batch", kRecordStartBatch));
    out.push_back(batch_route(net::PUT, "/v1/apps/{app_name}/streams/record/stop/batch", kRecordStopBatch));
    out.push_back({net::GET, "/v1/apps/{app_name}/streams", get_stream_list});
    out.push_back({net::GET, "/v1/apps/{app_name}/streams/{stream_name}/recording", find_recording});
    return out;
}

}  // namespace zeri::ws::stream
