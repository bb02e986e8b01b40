#include <chrono>
#include <system_error>

#include "core/json.h"
#include "core/runtime.h"
#include "gb28181/common/registry.h"
#include "gb28181/down/timed_task.h"
#include "logger/log.h"

namespace zeri::gb28181::down::timed_task {
ZLOG_TARGET("zeri::gb28181::down::timed_task::save_device");

std::expected<void, std::string> save_device_file(const std::filesystem::path& path) {
    const std::string text = common::write_device_file_text(common::GB28181_DEVICE_LIST().snapshot());
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
    return json::write_file_atomic(path, text);
}

void start_save_device() {
    runtime::every(std::chrono::seconds(5), std::nullopt, []() -> runtime::Task<void> {
        if (auto saved = save_device_file(); !saved) ZLOG_WARN("fail to save the gb28181 device info : {}", saved.error());
        co_return;
    });
}

}  // namespace zeri::gb28181::down::timed_task
