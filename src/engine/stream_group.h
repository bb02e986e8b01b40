// The engine's description of an application's pulled streams (EngineStreamGroup) and of the
// forwards of its streams (EngineForwardGroup), built from stored documents. Pure: no files, no
// registry, no logging; the start-up feed and the REST stream start share it.
#pragma once
#include <boost/json.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zeri::engine {

enum class StreamGroupVariant {
    Startup,       // every source of a statically pulled application, handed over at engine start
    SingleStream,  // one source started on request by the REST server
};

// Builds the group of the application document `app_doc` (with `name`) over `entries`:
// start-up: the source list (each with `stream`); single-stream: exactly one source record (with
// `stream_name`). The entries are edited into the group's `list`.
// Start-up gives nullopt when there is no source. A document or entry the group cannot be built
// from (a non-text `source_type`, `url` of an SRT or MPEG-TS source, or start-up `name`; a non-object
// entry; a non-object `connection` or `local_bind` that has to be edited) gives an error text.
std::expected<std::optional<boost::json::object>, std::string> build_engine_stream_group(
    const boost::json::object& app_doc, std::vector<boost::json::value> entries, StreamGroupVariant variant);

// The single-stream form: the group around one source record.
std::expected<boost::json::object, std::string> build_single_stream_group(const boost::json::object& app_doc,
                                                                          boost::json::object source);

// The forward group of an application: {`app` (when given), `connection`: a copy of the
// document's `forward`/`connection` (null when absent), `list`: the engine forward entries}.
boost::json::object build_engine_forward_group(const boost::json::object& app_doc,
                                               std::vector<boost::json::object> entries,
                                               std::optional<std::string_view> app);

// The group's stream option blocks, also sent in the publish reply. Absent or mistyped settings
// take their defaults; `app_name` names the default record and snapshot directories.
boost::json::object hls_block(const boost::json::value& app_doc, boost::json::storage_ptr sp = {});
boost::json::object record_block(const boost::json::value& app_doc, std::string_view app_name,
                                 boost::json::storage_ptr sp = {});
boost::json::object snapshot_block(const boost::json::value& app_doc, std::string_view app_name,
                                   boost::json::storage_ptr sp = {});

// {video, audio} when transcoding is on with codecs the engine can produce; also used by the
// publish reply and the playback answer.
std::optional<boost::json::object> transcode_setting(const boost::json::value& app_doc,
                                                     boost::json::storage_ptr sp = {});

// Adds "mode=listener" to an SRT URL's query ("?" or "&" as needed) unless it names a mode.
void add_srt_listener_mode(std::string& url);

// The host an MPEG-TS over UDP entry binds to: for a multicast `url`, the entry's own non-empty
// text `multicast_interface`, else `app_interface` when not empty. Callers set `local_bind`
// before removing a text `multicast_interface`, so that `local_bind` takes its place.
std::optional<std::string> multicast_bind_host(const boost::json::object& entry, std::string_view url,
                                               std::string_view app_interface);

// {host, port 0}: the engine binds to an interface, never to a fixed port.
boost::json::object local_bind_of(std::string_view host);

// The recording directory the engine uses for an application: `record`/`path` without its
// trailing "/", then "/" and the name; "/usr/local/nvr/<name>" when the document has no path.
std::string engine_record_path(const boost::json::value& app_doc, std::string_view app_name);

// True for a UDP URL whose host is a dotted-quad IPv4 multicast address (224.x to 239.x), with
// any leading "udp://" and one optional "@" before the host.
bool is_multicast_udp_url(std::string_view url);

}  // namespace zeri::engine
