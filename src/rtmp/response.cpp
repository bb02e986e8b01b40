#include "rtmp/response.h"

namespace zeri::rtmp {

namespace {

// The status information among a command's values: the last object with a code, else the
// last object.
const Amf0Value* info_object(const std::vector<Amf0Value>& values) {
    const Amf0Value* found = nullptr;
    for (const auto& v : values) {
        if (!v.has_properties()) continue;
        if (v.property("code")) return &v;
        found = &v;
    }
    return found;
}

std::string describe(const Amf0Value* info) {
    if (!info) return "no information";
    std::string text(info->string_property("code"));
    const auto description = info->string_property("description");
    // Appended in place: g++ 12 sees a size overflow in " " + a temporary string.
    if (!description.empty()) {
        if (!text.empty()) text += ' ';
        text += description;
    }
    return text.empty() ? "no code" : text;
}

}  // namespace

std::expected<std::size_t, std::string> ReplyReader::parse_response(ByteView bytes) {
    messages_.clear();
    auto fed = chunks_.feed(bytes, messages_);
    // The messages whole before a fault still count.
    for (const auto& m : messages_) look_at(m);
    if (!fed) return std::unexpected(std::move(fed.error()));
    return messages_.size();
}

void ReplyReader::look_for_codes(const Amf0Value& v, int depth) {
    if (depth > kAmf0MaxDepth) return;
    for (const auto& p : v.properties) {
        if (p.key == "code" && p.value.is_string()) {
            if (p.value.text == kConnectSuccess) connected_ = true;
            else if (p.value.text == kPublishStart) published_ = true;
        }
        look_for_codes(p.value, depth + 1);
    }
    for (const auto& item : v.items) look_for_codes(item, depth + 1);
}

void ReplyReader::look_at(const Message& m) {
    ByteView body = m.body;
    const auto type = static_cast<MessageType>(m.type);
    if (type == MessageType::Amf3Command) {
        // An AMF3 command begins with one format byte; the values themselves are AMF0.
        if (body.empty()) return;
        body = body.subspan(1);
    } else if (type != MessageType::Amf0Command) {
        return;
    }
    std::vector<Amf0Value> values;
    // A body that breaks off is walked as far as it goes.
    (void)decode_amf0_into(body, values);
    for (const auto& v : values) look_for_codes(v, 0);

    if (refusal_ || values.empty() || !values[0].is_string()) return;
    const std::string& name = values[0].text;
    const bool to_connect = values.size() > 1 && values[1].kind == Amf0Marker::Number && values[1].number == 1;
    const Amf0Value* info = info_object(values);
    if (name == "_error" && to_connect) refusal_ = describe(info);
    else if (name == "onStatus" && info && info->string_property("level") == "error") refusal_ = describe(info);
}

}  // namespace zeri::rtmp
