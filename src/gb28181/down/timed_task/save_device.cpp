#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <system_error>

#include "core/json.h"
#include "core/runtime.h"
#include "gb28181/common/registry.h"
#include "gb28181/down/timed_task.h"
#include "logger/log.h"
#include "util/files.h"

namespace zeri::gb28181::down::timed_task {
ZLOG_FILE_TARGET()

std::expected<void, std::string> save_device_file(const std::filesystem::path& path, std::string& last) {
    std::string text = common::write_device_file_text(common::GB28181_DEVICE_LIST().snapshot());
    if (text == last) return {};
    if (auto written = json::write_file_atomic(path, text); !written) return written;
    ::chmod(path.c_str(), 0644);
    last = std::move(text);
    return {};
}

void start_save_device(std::chrono::milliseconds period) {
    const std::filesystem::path dir = "device";
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) {
        if (::mkdir(dir.c_str(), 0755) != 0) {
            const int err = errno;
            // EEXIST is fine only when someone made the directory meanwhile, not for a file of that name.
            if (err != EEXIST || !std::filesystem::is_directory(dir, ec)) {
                ZLOG_ERROR("create directory device fail : {}", std::system_category().message(err));
                return;
            }
        }
        ::chmod(dir.c_str(), 0755);
    }
    const auto path = dir / "gbdevice.txt";
    auto last = std::make_shared<std::string>();
    // What is on disk already counts as written; a file we cannot read is rewritten.
    if (auto text = util::read_file_text(path)) *last = std::move(*text);
    else *last = "\x01";
    runtime::every(period, std::nullopt, [path, last]() -> runtime::Task<void> {
        if (auto saved = save_device_file(path, *last); !saved) ZLOG_ERROR("save gb28181 device to file fail : {}", saved.error());
        co_return;
    });
}

}  // namespace zeri::gb28181::down::timed_task
