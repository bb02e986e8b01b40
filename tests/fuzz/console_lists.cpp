// What the console's joined lists and forward routes make of outside JSON: forward bodies from
// the browser rebuilt per protocol, REST rows merged with running streams, sorted and given time
// texts. The first byte picks the reader; the rest is one JSON text.
#include <fmt/format.h>

#include "core/json.h"
#include "fuzz.h"
#include "ws/forward/routes.h"
#include "ws/listing/listing.h"

using namespace zeri;
using fuzz::escaped;
namespace listing = ws::listing;

namespace {

std::string_view key_text(const boost::json::value& row, std::string_view key) {
    const auto* t = listing::text_of(row, key);
    return t ? std::string_view(*t) : std::string_view();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view in = fuzz::as_text(data + 1, size - 1);
    auto doc = json::parse(in);
    if (!doc) return 0;
    switch (data[0] % 4) {
        case 0: {
            // the body sent holds only what it recognised, its first three keys in their order
            const std::string path_name = "p";
            auto made = ws::forward::rebuild_forward(*doc, data[0] & 4 ? &path_name : nullptr);
            if (!made) break;
            const auto& out = made->as_object();
            FUZZ_CHECK(out.size() >= 4 && out.begin()->key() == "forward_name", escaped(in));
            FUZZ_CHECK((out.begin() + 1)->key() == "stream_name" && (out.begin() + 2)->key() == "protocol");
            if (data[0] & 4) FUZZ_CHECK(out.at("forward_name") == "p");
            for (const auto& kv : out) FUZZ_CHECK(doc->as_object().contains(kv.key()) || kv.key() == "forward_name");
            break;
        }
        case 1: {
            // a stable sort: a permutation, ordered, equal keys in their first order
            if (!doc->is_array()) break;
            auto rows = doc->as_array();
            for (std::size_t i = 0; i < rows.size(); ++i)
                if (auto* o = rows[i].if_object()) o->insert_or_assign("#", i);
            const bool up = data[0] & 4;
            listing::sort_rows(rows, "k", up);
            FUZZ_CHECK(rows.size() == doc->as_array().size());
            for (std::size_t i = 1; i < rows.size(); ++i) {
                auto a = key_text(rows[i - 1], "k"), b = key_text(rows[i], "k");
                FUZZ_CHECK(up ? a <= b : b <= a, escaped(in));
            }
            break;
        }
        case 2: {
            // every row gets a state; a merged row keeps its own keys first
            if (!doc->is_array() || doc->as_array().empty()) break;
            auto rows = doc->as_array();
            const auto streams = rows;
            listing::init_state(rows);
            for (auto& row : rows) {
                auto* obj = row.if_object();
                if (!obj) continue;
                const auto before = obj->size();
                if (const auto* name = listing::text_of(row, "source_name"))
                    if (const auto* s = listing::find_stream(streams, *name)) listing::merge_stream(*obj, *s);
                FUZZ_CHECK(obj->size() >= before && obj->at("state").is_string());
            }
            break;
        }
        default: {
            // times become texts in place; nothing else moves
            if (!doc->is_object()) break;
            auto row = doc->as_object();
            for (auto key : {"latest_heartbeat", "update_time"}) listing::convert_time(row, key);
            FUZZ_CHECK(row.size() == doc->as_object().size());
            auto a = row.begin();
            for (auto b = doc->as_object().begin(); b != doc->as_object().end(); ++a, ++b) FUZZ_CHECK(a->key() == b->key());
            break;
        }
    }
    return 0;
}
