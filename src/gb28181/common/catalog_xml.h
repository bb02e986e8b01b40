// A device's catalog answer (MANSCDP XML) read strictly into channel records.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "gb28181/common/records.h"

namespace zeri::gb28181::common {

struct CatalogResponse {
    std::string cmd_type;
    std::string sn;
    std::string device_id;
    std::uint32_t sum_num = 0;
    std::uint32_t num = 0;
    std::vector<Channel> items;
};

// The first element is the response whatever its name. Required fields missing, a field given
// twice, an empty or out-of-range number, or a DeviceList without Item fail the whole answer;
// unknown elements are skipped. The text must already be UTF-8.
std::expected<CatalogResponse, std::string> read_catalog_response(std::string_view xml);

// The bytes of a MANSCDP body as UTF-8: bytes that are UTF-8 are taken as they are, whatever they
// declare; other bytes are decoded when the body declares GB2312, GBK or GB18030. A GB declaration
// says utf-8 afterwards. None for anything else.
std::optional<std::string> manscdp_body_to_utf8(std::string_view body);

}  // namespace zeri::gb28181::common
