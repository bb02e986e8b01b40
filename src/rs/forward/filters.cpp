/*
 * Decides which forwards stay in a list, for stored records and for running instances. The stream
 * and host filters match on a substring, and an absent or empty one is not applied. The two
 * functions differ on incomplete data: keep_configured drops a record without a text stream_name
 * or protocol, while keep_instance keeps what it cannot check. keep_instance also renames keys in
 * what it keeps.
 */
#include "rs/forward/filters.h"

#include "core/json.h"
#include "rs/forward/common.h"
#include "util/text.h"

namespace zeri::rs::forward {

namespace {

using boost::json::object;

// The view points into the object, so it must not be used after the object is changed.
std::optional<std::string_view> text_view(const object& o, std::string_view key) {
    auto it = o.find(key);
    if (it == o.end() || !it->value().is_string()) return std::nullopt;
    const auto& s = it->value().get_string();
    return std::string_view(s.data(), s.size());
}

bool on(const std::optional<std::string>& filter) { return filter && !filter->empty(); }

// A text value that fails an active filter.
bool misses(const object& o, std::string_view key, const std::optional<std::string>& filter) {
    // An absent key is no miss: a record with only `host` is not dropped for lacking `url`.
    auto v = text_view(o, key);
    return v && on(filter) && v->find(*filter) == std::string_view::npos;
}

// Sets `to` to a copy of the text at `from` and removes `from`: the new key lands in its place.
void rename(object& o, std::string_view from, std::string_view to) {
    // Copied first, since inserting the new key can move the object's storage. The caller must
    // have checked that the value is text.
    std::string v(o.at(from).get_string());
    o[to] = std::move(v);
    json::remove_key(o, from);
}

}  // namespace

bool keep_configured(const boost::json::value& record, const std::string& protocol_upper,
                     const std::optional<std::string>& stream_name, const std::optional<std::string>& target_host) {
    const auto* o = record.if_object();
    if (!o) return false;
    auto stream = text_view(*o, "stream_name");
    if (!stream) return false;
    if (on(stream_name) && stream->find(*stream_name) == std::string_view::npos) return false;
    auto protocol = text_view(*o, "protocol");
    if (!protocol) return false;
    // Only the record's side is upper-cased, so protocol_upper has to be upper case already. It is
    // a substring match: a stored "udp" passes for UDP and for DP, and an empty filter passes for
    // all.
    if (util::to_upper(*protocol).find(protocol_upper) == std::string::npos) return false;
    return !misses(*o, "url", target_host) && !misses(*o, "host", target_host);
}

bool keep_instance(boost::json::value& instance, const std::optional<std::string>& stream_name,
                   const std::optional<std::string>& target_host) {
    auto* o = instance.if_object();
    if (!o) return true;
    // Has to run before the renames, as it looks for the old key `stream`.
    if (misses(*o, "stream", stream_name) || misses(*o, "remote_ip", target_host)) return false;
    if (text_view(*o, "name")) rename(*o, "name", "forward_name");
    if (text_view(*o, "stream")) rename(*o, "stream", "stream_name");
    return true;
}

}  // namespace zeri::rs::forward
