/*
 * Serialises the metadata items into one AMF0 data message in two passes over the list. The first
 * pass counts the items that can be written, the second writes them, and both use the same test so
 * that the count announced for the array matches its entries.
 */
#include "rtmp/setdataframe.h"

#include "rtmp/amf0.h"

namespace zeri::rtmp {

namespace {

bool writable(const boost::json::value& v) {
    return v.is_string() || v.is_double() || v.is_int64() || v.is_uint64() || v.is_bool();
}

}  // namespace

Buffer SetDataFrame::make_chunk() const {
    std::uint32_t count = 0;
    for (const auto& item : list)
        if (writable(item.value)) ++count;

    Buffer body;
    Amf0Writer w(body);
    w.string(command_name).string(event_name).ecma_array_begin(count);
    for (const auto& item : list) {
        const auto& v = item.value;
        if (!writable(v)) continue;
        w.key(item.name);
        // AMF0 has one number type, a double, so integers are converted and lose exactness beyond
        // 2^53.
        if (v.is_string()) w.string(v.get_string());
        else if (v.is_double()) w.number(v.get_double());
        else if (v.is_int64()) w.number(static_cast<double>(v.get_int64()));
        else if (v.is_uint64()) w.number(static_cast<double>(v.get_uint64()));
        else w.boolean(v.get_bool());
    }
    w.object_end();
    return make_message0(kAudioChunkStream, MessageType::Amf0Data, kPublishStreamId, 0, body);
}

}  // namespace zeri::rtmp
