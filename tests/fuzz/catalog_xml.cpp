// A MANSCDP body from a device, as the catalog merge takes it: decoded to UTF-8 when it declares
// a Chinese encoding, then read strictly. A catalog that reads holds at least one item, and only
// UTF-8 ever reaches the reader.
#include "fuzz.h"
#include "gb28181/common/catalog_xml.h"
#include "util/utf8.h"

using namespace zeri::gb28181;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in = zeri::fuzz::as_text(data, size);
    if (auto r = common::read_catalog_response(in)) FUZZ_CHECK(!r->items.empty());
    auto text = common::manscdp_body_to_utf8(in);
    if (!text) return 0;
    FUZZ_CHECK(zeri::util::is_valid_utf8(*text), zeri::fuzz::escaped(*text));
    if (auto r = common::read_catalog_response(*text)) {
        FUZZ_CHECK(!r->items.empty());
        for (const auto& item : r->items) FUZZ_CHECK(zeri::util::is_valid_utf8(item.device_id));
    }
    return 0;
}
