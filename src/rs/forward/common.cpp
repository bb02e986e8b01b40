#include "rs/forward/common.h"

#include "logger/log.h"

ZLOG_TARGET("zeri::rs::forward::common")

namespace zeri::rs::forward::common {

// placeholders until the conversions land
net::Task<std::expected<boost::json::value, std::string>> get_forward_info(std::string, std::string) {
    co_return std::unexpected(std::string("internal error"));
}
net::Task<std::expected<boost::json::value, std::string>> get_forward_info_list(std::string, std::string) {
    co_return std::unexpected(std::string("get forward list failed,internal error"));
}
bool adapter_forward_to_engine(std::string, boost::json::value&) { return false; }
bool adapter_forward_list_to_engine(boost::json::value&) { return false; }
net::Task<void> let_engine_start_forward(boost::json::object, std::string, std::vector<boost::json::value>) {
    co_return;
}

}  // namespace zeri::rs::forward::common
